#!/usr/bin/env bash
# Sidebar list benchmark (jsdom through Vitest). Usage: bench/sidebar/run.sh
# Needs web/node_modules (cd web && npm ci). RUNS sets the runs per case (default 7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"
# The bench imports the interface's modules; its bare imports resolve through web's packages.
for d in "$here" "$here/../transcript"; do [ -e "$d/node_modules" ] || ln -s ../../web/node_modules "$d/node_modules"; done
cd "$here"
# The transcript bench's configuration serves (jsdom, the *.bench.test.tsx files of the root).
exec "$web/node_modules/.bin/vitest" run --config "$here/../transcript/vitest.config.mts" --root "$here" --reporter=basic "$@"
