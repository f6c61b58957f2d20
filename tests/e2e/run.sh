#!/usr/bin/env bash
# End-to-end run: the real program under Xvfb, inside a private session bus with an unlocked
# keyring, driven through WebKitWebDriver.  Usage: tests/e2e/run.sh <path-to-velmora>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
# The keyring lives in a folder of its own for this run: the user's own keyrings are never
# touched, and its password is always the one given here.
export VELMORA_KEYRING_HOME=$(mktemp -d "${TMPDIR:-/tmp}/velmora-e2e-keyring-XXXXXX")
trap 'rm -rf "$VELMORA_KEYRING_HOME"' EXIT
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  echo -n velmora-e2e | XDG_DATA_HOME="$VELMORA_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets >/dev/null
  cd "'"$here"'"
  node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
'
