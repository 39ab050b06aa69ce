#!/usr/bin/env bash
# Where the service's CPU goes at rest, thread by thread: starts
# BrenmoorService (with its sensor-service child) in a loopback-only network
# namespace and a temporary data folder, lets start-up settle, and over a
# window in which nobody asks it anything reports for each process and
# thread name the milliseconds of CPU per second and the runs per second
# (times the thread was put on a CPU: about its wake-ups).
# Run time is the scheduler's exact figure (field 1 of
# /proc/PID/task/TID/schedstat, ns); a kernel without schedstat gives the
# tick-sampled user + system times of /proc/PID/task/TID/stat, and no runs.
# A thread that ends within the window is not counted; one that starts in it
# is counted from 0.
#
#   bench/thread_cpu.sh [BUILD_DIR] [SECONDS]    (defaults: build, 60)
#
# Needs root (a network namespace), unshare and nsenter (util-linux), curl,
# ip (iproute2); BrenmoorService and BrenmoorLHMService in BUILD_DIR/bin.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
window_seconds=${2:-60}
service_program="$build_dir/bin/BrenmoorService"
[ -x "$service_program" ] && [ -x "$build_dir/bin/BrenmoorLHMService" ] || { echo "missing programs in $build_dir/bin" >&2; exit 1; }

source "$(dirname "$0")/service_scratch.sh"

mkdir -p "$scratch/programdata" "$scratch/run"
(
  cd "$scratch"
  exec env ProgramData="$scratch/programdata" BRENMOOR_RUN_DIR="$scratch/run" \
    BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE= \
    unshare -n -m --propagation private -- bash -c 'mount -t sysfs sysfs /sys && ip link set lo up && exec "$0" "$@"' \
    "$service_program" >/dev/null 2>&1
) &
service_pid=$!
ready=""
for _ in $(seq 1 300); do
  if nsenter -t "$service_pid" -n curl -sf -m 2 -o /dev/null http://127.0.0.1:8123/health; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || { echo "the service did not answer" >&2; exit 1; }
sleep 10

# One line a thread: pid, tid, process name, thread name, run ns, runs.
clock_ticks=$(getconf CLK_TCK)
snapshot() {
  local pid task process thread run slices
  for pid in $(tree_pids "$service_pid"); do
    read -r process < "/proc/$pid/comm" 2>/dev/null || continue
    for task in /proc/"$pid"/task/*; do
      read -r thread < "$task/comm" 2>/dev/null || continue
      if read -r run _ slices < "$task/schedstat" 2>/dev/null; then :
      else
        run=$(sed 's/^.*) //' "$task/stat" 2>/dev/null | awk -v hz="$clock_ticks" '{ printf "%d", ($12 + $13) * 1e9 / hz }') || continue
        slices=-1
      fi
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$pid" "${task##*/}" "$process" "$thread" "$run" "$slices"
    done
  done
}

# The machine's busy and total jiffies (all cores; idle and iowait are not
# busy), to say how loaded it was.
machine_jiffies() { awk '/^cpu / { t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t }' /proc/stat; }

# A snapshot takes a moment: the window runs from the middle of one to the
# middle of the other.
m0=$(machine_jiffies)
a=$(date +%s%N); snapshot > "$scratch/before"; b=$(date +%s%N); t0=$(( (a + b) / 2 ))
sleep "$window_seconds"
a=$(date +%s%N); snapshot > "$scratch/after"; b=$(date +%s%N); t1=$(( (a + b) / 2 ))
m1=$(machine_jiffies)

awk -F'\t' -v w="$((t1 - t0))" -v m0="$m0" -v m1="$m1" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
  NR == FNR { run[$1 "/" $2] = $5; runs[$1 "/" $2] = $6; next }
  {
    key = $3 "\t" $4; id = $1 "/" $2
    ms[key] += ($5 - run[id]) / 1e6 / (w / 1e9)
    if ($6 >= 0) rs[key] += ($6 - runs[id]) / (w / 1e9); else rs[key] = -1
    n[key]++; total[$3] += ($5 - run[id]) / 1e6 / (w / 1e9); all += ($5 - run[id]) / 1e6 / (w / 1e9)
  }
  END {
    printf "per-thread CPU at rest over %.1f s (ms of CPU per second; runs per second):\n", w / 1e9
    printf "%9s %8s %4s  %s\n", "ms/s", "runs/s", "thr", "process: thread"
    for (key in ms) {
      split(key, k, "\t")
      printf "%9.3f %8s %4d  %s: %s\n", ms[key], (rs[key] < 0 ? "-" : sprintf("%.1f", rs[key])), n[key], k[1], k[2] | "sort -rn"
    }
    close("sort -rn")
    for (p in total) printf "%9.3f %8s %4s  %s (all its threads)\n", total[p], "", "", p
    printf "%9.3f %8s %4s  service and child: %.3f %% of one core\n", all, "", "", all / 10
    split(m0, a, " "); split(m1, b, " ")
    printf "machine: 1-minute load %s, busy %.1f %% of all cores over the window\n", load,
      (b[2] > a[2] ? 100 * (b[1] - a[1]) / (b[2] - a[2]) : 0)
  }' "$scratch/before" "$scratch/after"
