#!/usr/bin/env bash
# Runs a command inside a private session bus with its own unlocked gnome-keyring, whose keyring
# files live in a fresh temporary folder: no run meets the keyrings (and passwords) of another.
# Usage: scripts/with-keyring.sh <command> [args...]
set -euo pipefail
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring.XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT
export VELMORA_KEYRING_HOME=$keyring_home
dbus-run-session -- bash -c '
  set -e
  echo -n velmora-test | XDG_DATA_HOME="$VELMORA_KEYRING_HOME" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' velmora-keyring "$@"
