#!/usr/bin/env bash
# Opening a 10,000-message chat against a 12-message chat in the real program (WebKit web view
# under Xvfb). Usage: bench/transcript/run_open.sh <path-to-velmora> [repetitions, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_open.mjs" "${2:-3}"
