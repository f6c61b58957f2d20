#!/usr/bin/env bash
# Mutation testing of the interface's safety code with StrykerJS (slow: minutes per part, so it
# is not part of test-all.sh or CI). Installs the web packages from the lock file, then mutates
# one part at a time and writes each part's report under web/reports/mutation/<part>/
# (mutation.html, mutation.json, and incremental.json, which a later run reuses so that only
# changed code and tests are tested again; delete it or pass --force for a full run).
# Usage: scripts/mutation.sh [part...] [-- stryker options]   (parts: see below; default all)
# MUTATION_CONCURRENCY sets the number of test processes (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

# The trust tests' fake gateway signs its SEV-SNP reports with a native test tool; without it
# those test files fail to load and their mutants would count as untested.
if [ ! -x build/test/tests/snp-fake-signer ]; then
  cmake --preset test >/dev/null
  cmake --build --preset test -j "$(scripts/build-jobs.sh)" --target snp-fake-signer
fi
cd web

# Comma-separated globs (Stryker splits --mutate at commas).
declare -A parts=(
  [trust]="src/trust/**/*.ts"
  [confidential]="src/confidential/**/*.ts"
  [net]="src/net/**/*.ts"
  [external-links]="src/bridge/externalLinks.ts"
  [search]="src/search/text.ts,src/search/sendTrace.ts,src/search/backends.ts,src/search/settings.ts,src/search/http.ts"
  [vault]="src/vault/inflate.ts,src/vault/zip.ts,src/vault/pdfFallback.ts,src/vault/ingestStore.ts"
  [pipeline]="src/chat/pipeline/**/*.ts"
  [route]="src/chat/route/**/*.ts"
  [scheduled]="src/scheduled/**/*.ts,src/scheduled/**/*.tsx"
)
order=(trust confidential net external-links search vault pipeline route scheduled)

chosen=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ -n "${parts[$1]+x}" ] || { echo "unknown part: $1 (parts: ${order[*]})" >&2; exit 2; }
  chosen+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
[ ${#chosen[@]} -gt 0 ] || chosen=("${order[@]}")

npm ci --no-audit --no-fund

for part in "${chosen[@]}"; do
  echo "== $part"
  MUTATION_REPORT_DIR="reports/mutation/$part" npx stryker run \
    --mutate "${parts[$part]},!src/**/*.test.ts,!src/**/*.test.tsx" \
    --concurrency "${MUTATION_CONCURRENCY:-8}" "$@"
done
echo "Reports: web/reports/mutation/<part>/mutation.html"
