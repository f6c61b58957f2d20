#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# CTest (unit + integration, inside a private session bus with an unlocked keyring),
# the web lint (folder directions, import cycles), Vitest, and the end-to-end run of the real
# program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh
(cd web && npm ci --no-audit --no-fund && npm run build && npm run lint)

cmake --preset test >/dev/null
cmake --build --preset test -j "$(scripts/build-jobs.sh)"
# Some interface tests talk to fakes that use the native test tools (the SEV-SNP signer of the
# fake gateway), so Vitest runs after the native build.
(cd web && npx vitest run)
# Unit and integration tests need a Secret Service: run them in a private session bus with
# an unlocked gnome-keyring.
# The web packages installed above hold the independent Vrim engine; its checks must run.
export VELMORA_REQUIRE_NODE_ENGINE=1
scripts/with-keyring.sh ctest --preset test
if [ -x tests/e2e/run.sh ]; then
  tests/e2e/run.sh "$root/build/test/src/velmora"
fi
echo "All tests passed."
