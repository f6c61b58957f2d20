#!/usr/bin/env bash
# The eight page fetches of a research-depth search through the bridge's guarded GET against
# curl fetching the same pages in parallel (its own transfer times). Prints the medians of seven
# runs and the bridge/curl ratio (target: at most 1.5). Fails, printing no ratio, when a page
# did not arrive whole.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/test/bench/search/bench_search_fetch
[ -x "$bin" ] || { echo "build first: cmake --preset test && cmake --build --preset test" >&2; exit 1; }
if ! out=$("$bin" --benchmark_format=console 2>/dev/null); then
  echo "$out" | grep -E "ERROR OCCURRED" >&2
  echo "a run did not fetch every page: no figures" >&2
  exit 1
fi
echo "$out" | grep -E "median"
bridge=$(echo "$out" | awk '/BM_BridgeEightPages\/8.*median/ {print $2}')
four=$(echo "$out" | awk '/BM_BridgeEightPages\/4.*median/ {print $2}')
curl=$(echo "$out" | awk '/BM_CurlEightPages.*median/ {print $2}')
awk -v b="$bridge" -v f="$four" -v c="$curl" 'BEGIN { printf "bridge/curl time ratio (8 at once): %.2f; four at a time: %.2f\n", b / c, f / c }'
