#!/usr/bin/env bash
# A 10 MB reply streamed into the open chat against the same reply stored with the chat closed,
# and command round trips while a reply streams into a 33 MB chat, in the real program (WebKit
# web view under Xvfb). Usage: [BEFORE=<another build>] [REPLY_MB=10] [GUARD=1] bench/transcript/run_long.sh <path-to-velmora>
# (GUARD=1: the reply streams with the content guard on, against the fake gateway on loopback)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export VELMORA_BIN=$(readlink -f "${1:?path to the velmora binary}")
[ -z "${BEFORE:-}" ] || export BEFORE=$(readlink -f "$BEFORE")
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$here/../../scripts/with-keyring.sh" node "$here/webkit_long.mjs"
