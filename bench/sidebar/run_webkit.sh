#!/usr/bin/env bash
# The chat sidebar's first frame in the real program (WebKit web view under Xvfb): 10,000 chats and
# 30 chats against an empty data folder, fresh starts, alternating.
# Usage: bench/sidebar/run_webkit.sh <path-to-velmora> [repetitions, default 7]
# The program must be a test build (its bench mode watches the page). BEFORE=<another build> runs
# that build in the same loop, alternating with the first, for figures before and after a change.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary (test build)}")
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_sidebar.mjs" "${2:-7}"
