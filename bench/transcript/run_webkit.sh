#!/usr/bin/env bash
# Streamed-reply rendering benchmark in the real program (WebKit web view under Xvfb).
# Usage: bench/transcript/run_webkit.sh <path-to-velmora>   (TOKEN_MS sets the pace, default 4;
# CHATS=10000 puts that many chats in the data folder first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_stream.mjs"
