#!/usr/bin/env bash
# The cost of telemetry streams: starts BrenmoorService as the service (in a
# temporary data folder), measures the CPU share of the service and its
# sensor-service child for SECONDS with no client, then for SECONDS while
# STREAMS brenmoor-telemetry-client processes each stream at a 1 s interval,
# and reports both and what the streams added.
#
#   bench/grpc_streams.sh [BUILD_DIR] [SECONDS] [STREAMS]   (defaults: build, 30, 100)
#
# Needs BrenmoorService, BrenmoorLHMService and brenmoor-telemetry-client in
# BUILD_DIR/bin, and the ports 50051 and 8123..8140 free. The machine may be
# busy: compare runs made close together.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
seconds=${2:-30}
streams=${3:-100}
service_program="$build_dir/bin/BrenmoorService"
client_program="$build_dir/bin/brenmoor-telemetry-client"
for program in "$service_program" "$client_program" "$build_dir/bin/BrenmoorLHMService"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done

source "$(dirname "$0")/service_scratch.sh"
start_service_in_scratch "$service_program"

ready=""
for _ in $(seq 1 300); do
  if "$client_program" --health >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || { echo "the service did not answer on 127.0.0.1:50051" >&2; exit 1; }
sleep 10

clock_ticks=$(getconf CLK_TCK)
window() {
  local t0 t1 s0 s1
  t0=$(date +%s%N); s0=$(tree_ticks "$service_pid")
  sleep "$seconds"
  t1=$(date +%s%N); s1=$(tree_ticks "$service_pid")
  awk -v s="$((s1 - s0))" -v hz="$clock_ticks" -v ns="$((t1 - t0))" 'BEGIN { printf "%.2f\n", 100 * s / hz / (ns / 1e9) }'
}

quiet=$(window)
for _ in $(seq 1 "$streams"); do
  "$client_program" --interval 1000 --seconds "$((seconds + 15))" > /dev/null 2>&1 &
  background_pids+=("$!")
done
sleep 5
busy=$(window)
awk -v q="$quiet" -v b="$busy" -v n="$streams" 'BEGIN {
  printf "service + sensor service, %% of one core: no stream %.2f, %d streams at 1 s %.2f, the streams added %.2f\n", q, n, b, b - q }'
