#!/usr/bin/env bash
# The HTTP bridge into the real page (bench/http/webkit_http.mjs): the test build of the program
# in its WebKit web view under Xvfb, against curl on the same loopback streams, alternating.
# Usage: bench/http/run.sh [path-to-velmora, default build/test/src/velmora]  (RUNS=7)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:-$here/../../build/test/src/velmora}")
[ -x "$VELMORA_BIN" ] || { echo "build first: cmake --preset test && cmake --build --preset test" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_http.mjs"
