#!/usr/bin/env bash
# First token of a confidential reply against a local one, in the real program's window
# (bench/confidential/webkit_first_token.mjs). Usage: [BEFORE=<another build>] bench/confidential/run_webkit.sh [velmora] (RUNS=15)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:-$here/../../build/test/src/velmora}")
[ -z "${BEFORE:-}" ] || export BEFORE=$(readlink -f "$BEFORE")
[ -x "$VELMORA_BIN" ] || { echo "build first: cmake --preset test && cmake --build --preset test" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_first_token.mjs"
