#!/usr/bin/env bash
# Start-up to the first command the interface itself sends (its bundle loaded and running), and
# the round trip of a cheap synchronous command (`plugin:app|version`), of the test build of the
# program against a bare WebKitGTK window
# (bench_bare_window) built in the same tree, both under one Xvfb and one private session bus,
# alternating, with a throw-away home. Usage: bench/shell/run.sh [repetitions, default 9]
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${PROGRAM:-build/test/src/velmora}
bare=build/test/bench/shell/bench_bare_window
for b in "$program" "$bare"; do
  [ -x "$b" ] || { echo "build first: cmake --preset test && cmake --build --preset test" >&2; exit 1; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  env BEFORE="${BEFORE:+$(readlink -f "$BEFORE")}" python3 bench/shell/drive.py "$(readlink -f "$program")" "$(readlink -f "$bare")" "${1:-9}"
