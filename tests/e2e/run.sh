#!/usr/bin/env bash
# End-to-end run: the real program under Xvfb, inside a private session bus with an unlocked
# keyring, driven through WebKitWebDriver.  Usage: tests/e2e/run.sh <path-to-velmora> [name...]
# With names, only those test files run (e.g. "local_chat" for local_chat.test.mjs).
# Runs hold a lock: the fake model servers listen on the usual fixed ports, so two runs on one
# machine take turns.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
shift
cd "$here"
files=()
if [ "$#" -gt 0 ]; then
  for n in "$@"; do files+=("./${n%.test.mjs}.test.mjs"); done
else
  files=(./*.test.mjs)
fi
exec flock "${TMPDIR:-/tmp}/velmora-e2e.lock" \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" \
  node --test --test-concurrency=1 --test-reporter=spec "${files[@]}"
