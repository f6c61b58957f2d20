#!/usr/bin/env bash
# Stream throughput of the HTTP bridge (10 MB body from a loopback server, every piece sent as
# a chunk event and written as the script text the page runs) against curl's own transfer time
# for the same stream to /dev/null (its time_total, without the start of the process), the chunk
# events per socket read, and the cost of serialising one 16 KiB chunk event. Prints the median
# of seven runs of each and the bridge/curl ratio (target: at most 2, and at most one chunk event
# per read). Fails, printing no ratio, when a run lost bytes.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/test/bench/http/bench_http_stream
[ -x "$bin" ] || { echo "build first: cmake --preset test && cmake --build --preset test" >&2; exit 1; }
if ! out=$("$bin" --benchmark_format=console 2>/dev/null); then
  echo "$out" | grep -E "ERROR OCCURRED" >&2
  echo "a run did not deliver the whole stream: no figures" >&2
  exit 1
fi
echo "$out" | grep -E "median|ChunkEventDump|ChunkEventsPerRead"
bridge=$(echo "$out" | awk '/BM_BridgeStream.*median/ {print $2}')
curl=$(echo "$out" | awk '/BM_CurlTransfer.*median/ {print $2}')
awk -v b="$bridge" -v c="$curl" 'BEGIN { printf "bridge/curl time ratio: %.2f\n", b / c }'
