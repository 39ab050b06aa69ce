#!/usr/bin/env bash
# Measures the running service: starts BrenmoorService as the service (in a
# temporary data folder, so nothing of this machine's Brenmoor folders is
# touched), lets one client stream its telemetry at the default 1 s poll for
# the measuring time, and reports the CPU share and the peak resident memory
# of the service and its sensor-service child, read from /proc.
#
#   bench/measure_service.sh [BUILD_DIR] [SECONDS]     (defaults: build, 60)
#
# Needs BrenmoorService, BrenmoorLHMService and brenmoor-telemetry-client in
# BUILD_DIR/bin, and the ports 50051 and 8123..8140 free.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
measure_seconds=${2:-60}
service_program="$build_dir/bin/BrenmoorService"
client_program="$build_dir/bin/brenmoor-telemetry-client"
for program in "$service_program" "$client_program" "$build_dir/bin/BrenmoorLHMService"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done

source "$(dirname "$0")/service_scratch.sh"

# user + system ticks of one process (fields 14 and 15 of /proc/PID/stat,
# counted after the command name, which may contain blanks).
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

source "$(dirname "$0")/sensor_child.sh"

start_service_in_scratch "$service_program"

ready=""
for _ in $(seq 1 300); do
  if "$client_program" --health >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || { echo "the service did not answer on 127.0.0.1:50051" >&2; exit 1; }

child_pid=""
for _ in $(seq 1 100); do
  child_pid=$(sensor_child "$service_pid") && break
  sleep 0.1
done
[ -n "$child_pid" ] || { echo "no sensor-service child found" >&2; exit 1; }

# Let start-up settle (first disk and board reads, the sensor service's
# first answers) before measuring the steady state.
sleep 3

"$client_program" --interval 1000 --seconds "$((measure_seconds + 2))" > "$scratch/client.log" 2>&1 &
client_pid=$!
background_pids+=("$client_pid")
sleep 1

clock_ticks=$(getconf CLK_TCK)
start_ns=$(date +%s%N)
service_start=$(ticks "$service_pid")
child_start=$(ticks "$child_pid")
peak_sum_kb=0
end=$(( $(date +%s) + measure_seconds ))
while [ "$(date +%s)" -lt "$end" ]; do
  sum=$(( $(rss_kb "$service_pid") + $(rss_kb "$child_pid") ))
  [ "$sum" -gt "$peak_sum_kb" ] && peak_sum_kb=$sum
  sleep 1
done
service_end=$(ticks "$service_pid")
child_end=$(ticks "$child_pid")
end_ns=$(date +%s%N)
service_hwm=$(hwm_kb "$service_pid")
child_hwm=$(hwm_kb "$child_pid")
wait "$client_pid" || true
snapshots=$(grep -c '^#' "$scratch/client.log" || true)

awk -v s0="$service_start" -v s1="$service_end" -v c0="$child_start" -v c1="$child_end" \
    -v hz="$clock_ticks" -v t0="$start_ns" -v t1="$end_ns" \
    -v shwm="$service_hwm" -v chwm="$child_hwm" -v peak="$peak_sum_kb" -v n="$snapshots" '
BEGIN {
  wall = (t1 - t0) / 1e9
  s = (s1 - s0) / hz; c = (c1 - c0) / hz
  printf "measured %.1f s with one streaming client (%d snapshots received)\n", wall, n
  printf "CPU share of one core: service %.2f %%, sensor service %.2f %%, together %.2f %%\n", \
    100 * s / wall, 100 * c / wall, 100 * (s + c) / wall
  printf "peak resident memory: service %.1f MB, sensor service %.1f MB, sum of peaks %.1f MB, peak of sums %.1f MB\n", \
    shwm / 1024, chwm / 1024, (shwm + chwm) / 1024, peak / 1024
}'
