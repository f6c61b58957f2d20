#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# CTest (unit + integration, inside a private session bus with an unlocked keyring),
# Vitest, and the end-to-end run of the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh
(cd web && npm ci --no-audit --no-fund && npm run build && npx vitest run)

cmake --preset test >/dev/null
cmake --build --preset test
# Unit and integration tests need a Secret Service: run them in a private session bus with
# an unlocked gnome-keyring whose keyrings live in a throwaway folder (the user's own keyrings
# are never touched).
# The web packages installed above hold the independent Vrim engine; its checks must run.
export VELMORA_REQUIRE_NODE_ENGINE=1
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-test-keyring-XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
KEYRING_HOME=$keyring_home dbus-run-session -- bash -c '
  set -e
  echo -n velmora-test | XDG_DATA_HOME="$KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null
  ctest --preset test
'
if [ -x tests/e2e/run.sh ]; then
  tests/e2e/run.sh "$root/build/test/src/velmora"
fi
echo "All tests passed."
