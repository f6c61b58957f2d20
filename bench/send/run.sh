#!/usr/bin/env bash
# From Enter to the chat request, and from the first token to its frame, in the real program
# (WebKit web view under Xvfb). Usage: [BEFORE=<another build>] bench/send/run.sh <path-to-velmora>
# [sends, default 7]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
[ -z "${BEFORE:-}" ] || export BEFORE=$(readlink -f "$BEFORE")
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_send.mjs" "${2:-7}"
