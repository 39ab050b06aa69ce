#!/usr/bin/env bash
# Loads the web API of the running service: starts BrenmoorService as the
# service (in a temporary data folder), opens N event-stream clients, and
# while they listen runs wrk against /api/telemetry at each of the given
# connection counts. Reports, per count, wrk's requests per second and
# latency percentiles and the service's CPU time per request (service and
# sensor-service child together, from /proc); then the push cadence and the
# push delay (first to last stream client) seen under that load; last, the
# answer times of /health while 2 000 slow clients drip their requests
# (slow_drip_load).
#
#   bench/web_load.sh [BUILD_DIR] [SECONDS] [STREAM_CLIENTS] [WRK_CONNECTIONS...]
#                     (defaults: build, 20, 50, "1 16 64")
#
# The service runs on cores 0-1 and wrk on cores 2-3 (taskset), so that the
# load tool does not take the service's time; on a busy machine compare runs
# made close together.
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
shift $(( $# < 3 ? $# : 3 ))
connection_counts=("$@")
[ ${#connection_counts[@]} -gt 0 ] || connection_counts=(1 16 64)
service_program="$build_dir/bin/BrenmoorService"
stream_program="$build_dir/bin/stream_load"
drip_program="$build_dir/bin/slow_drip_load"
for program in "$service_program" "$stream_program" "$drip_program" "$build_dir/bin/BrenmoorLHMService"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

source "$(dirname "$0")/service_scratch.sh"
# 2 000 slow clients need as many descriptors.
ulimit -n 8192 2>/dev/null || true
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
# The event stream, like most routes, answers only once the machine's
# identity is set.
# The database may still be opening when /health first answers.
for _ in $(seq 1 100); do
  answer=$(curl -s -m 5 -X POST "$base/first-run" -d 'company_name=Bench&user_full_name=Bench+User' || true)
  case "$answer" in *success*|*"already set"*) break ;; esac
  sleep 0.1
done
# The first snapshot must exist before /api/telemetry answers with it.
sleep 3

taskset -acp 0,1 "$service_pid" >/dev/null 2>&1 || true

load_seconds=$(( seconds * ${#connection_counts[@]} + 2 * ${#connection_counts[@]} + 2 ))
"$stream_program" --port 8123 --clients "$stream_clients" --seconds "$load_seconds" > "$scratch/streams.log" 2>&1 &
stream_pid=$!
background_pids+=("$stream_pid")
sleep 1

clock_ticks=$(getconf CLK_TCK)
load_status=0
for connections in "${connection_counts[@]}"; do
  threads=$(( connections < 2 ? 1 : 2 ))
  echo "wrk: $connections connections, $threads threads, $seconds s on /api/telemetry, beside $stream_clients stream clients"
  ticks0=$(tree_ticks "$service_pid")
  taskset -c 2,3 wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$base/api/telemetry" > "$scratch/wrk.log"
  ticks1=$(tree_ticks "$service_pid")
  grep -E "Requests/sec|Transfer/sec|requests in|Socket errors|Non-2xx|^ +(50|75|90|99)%|Latency" "$scratch/wrk.log"
  requests=$(awk '/requests in/ {print $1}' "$scratch/wrk.log")
  refused=$(awk '/Non-2xx/ {print $NF}' "$scratch/wrk.log")
  if [ -n "$refused" ]; then
    # An error page costs less than the telemetry: a figure from it would
    # flatter the service.
    echo "  service CPU: not reported, $refused of the answers were errors" >&2
    load_status=1
  else
    awk -v t="$((ticks1 - ticks0))" -v hz="$clock_ticks" -v n="${requests:-0}" -v s="$seconds" 'BEGIN {
      if (n > 0) printf "  service CPU: %.1f us per request (%.1f %% of one core)\n", 1e6 * t / hz / n, 100 * t / hz / s }'
  fi
  sleep 2
done
stream_status=0
wait "$stream_pid" || stream_status=$?
cat "$scratch/streams.log"

echo "/health while 2000 slow clients drip their requests:"
"$drip_program" --port 8123 --clients 2000 --seconds 10 || stream_status=$?
[ "$stream_status" -ne 0 ] && exit "$stream_status"
exit "$load_status"
