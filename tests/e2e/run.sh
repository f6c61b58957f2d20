#!/usr/bin/env bash
# End-to-end run: the real program under Xvfb, inside a private session bus with an unlocked
# keyring, driven through WebKitWebDriver.  Usage: tests/e2e/run.sh <path-to-velmora> [name...]
# With names, only those test files run (e.g. "local_chat" for local_chat.test.mjs).
# The fakes listen on the model servers' usual fixed ports, so each run gets a network namespace
# of its own (a private loopback) where it can make one; otherwise runs take turns on a lock.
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
run=(xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh"
  node --test --test-concurrency=1 --test-reporter=spec "${files[@]}")
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
fi
exec flock "${TMPDIR:-/tmp}/velmora-e2e.lock" "${run[@]}"
