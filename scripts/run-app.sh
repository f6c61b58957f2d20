#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
(cd web && npm ci --no-audit --no-fund && npm run build)
# The deployment's platform-binaries key (64 hex digits), when given, is pinned; without it the
# build warns and the program trusts no platform-binaries manifest.
cmake --preset release ${VELMORA_PLATFORM_BINARIES_KEY:+-DVELMORA_PLATFORM_BINARIES_KEY="$VELMORA_PLATFORM_BINARIES_KEY"} >/dev/null
cmake --build --preset release -j "$(scripts/build-jobs.sh)"
# A developer's envelope-signing seed, if there is one, goes beside the program: the program
# reads it from its resource folder only.
seed=resources/vrim-envelope-signing-seed.hex
if [ -f "$seed" ]; then ln -sf "$PWD/$seed" build/release/src/; fi
exec ./build/release/src/velmora
