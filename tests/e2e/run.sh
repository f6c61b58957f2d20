#!/usr/bin/env bash
# End-to-end run: the real program under Xvfb, inside a private session bus with an unlocked
# keyring, driven through WebKitWebDriver.  Usage: tests/e2e/run.sh <path-to-velmora>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
cd "$here"
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" \
  node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
