#!/usr/bin/env bash
# Time to the first decrypted token of a confidential reply against the same reply streamed from
# a local fake model server without encryption. Usage: bench/confidential/run.sh
# Needs web/node_modules (cd web && npm ci) and the test build's snp-fake-signer (the fake
# gateway's engine evidence). RUNS sets the number of replies of each kind (default 30).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
web="$here/../../web"
[ -e "$here/node_modules" ] || ln -s ../../web/node_modules "$here/node_modules"
cd "$here"
exec "$web/node_modules/.bin/vitest" run --config "$here/vitest.config.mts" --root "$here" --reporter=basic "$@"
