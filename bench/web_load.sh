#!/usr/bin/env bash
# Loads the web API of the running service: starts BrenmoorService as the
# service (in a temporary data folder), opens N event-stream clients, and
# while they listen runs wrk against /api/telemetry. Reports wrk's requests
# per second and latency percentiles, then the push cadence and the push
# delay (first to last stream client) seen under that load.
#
#   bench/web_load.sh [BUILD_DIR] [SECONDS] [STREAM_CLIENTS] [WRK_CONNECTIONS]
#                     (defaults: build, 20, 50, 32)
#
# The service takes at most 64 event-stream clients; stream_load counts the
# ones beyond (answered 503) as never connected.
#
# Needs wrk (Debian package wrk), curl, BrenmoorService, BrenmoorLHMService
# and stream_load in BUILD_DIR/bin, and the ports 50051 and 8123..8140 free.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
stream_clients=${3:-50}
connections=${4:-32}
service_program="$build_dir/bin/BrenmoorService"
stream_program="$build_dir/bin/stream_load"
for program in "$service_program" "$stream_program" "$build_dir/bin/BrenmoorLHMService"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

source "$(dirname "$0")/service_scratch.sh"
start_service_in_scratch "$service_program"

# The service takes the first free port of 8123..8140; this script expects
# the first one, as on a machine where nothing else holds it.
base="http://127.0.0.1:8123"
ready=""
for _ in $(seq 1 300); do
  if curl -sf -m 1 "$base/health" >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || { echo "the service did not answer on $base" >&2; exit 1; }
# The first snapshot must exist before /api/telemetry answers with it.
sleep 3

"$stream_program" --port 8123 --clients "$stream_clients" --seconds "$((seconds + 2))" > "$scratch/streams.log" 2>&1 &
stream_pid=$!
background_pids+=("$stream_pid")
sleep 1

echo "wrk: $connections connections, 2 threads, $seconds s on /api/telemetry, beside $stream_clients stream clients"
wrk -t2 -c"$connections" -d"${seconds}s" --latency "$base/api/telemetry" |
  grep -E "Requests/sec|Transfer/sec|requests in|Socket errors|Non-2xx|^ +(50|75|90|99)%|Latency"
stream_status=0
wait "$stream_pid" || stream_status=$?
cat "$scratch/streams.log"
exit "$stream_status"
