#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
(cd web && npm ci --no-audit --no-fund && npm run build)
cmake --preset release >/dev/null
cmake --build --preset release -j "$(scripts/build-jobs.sh)"
exec ./build/release/src/velmora
