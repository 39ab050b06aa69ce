#!/usr/bin/env bash
# The service at rest, thread by thread: starts BrenmoorService (with its
# sensor-service child) in a temporary data folder, in a loopback-only
# network namespace of its own, lets it settle, and reports for one window
# the run time and the context switches of every thread of the service and
# the child (from each thread's schedstat and status, exact), and the whole
# tree's CPU time from a CPU-accounting cgroup, which also counts the short
# children (smartctl) that no thread list shows.
#
#   bench/rest_threads.sh [BUILD_DIR] [SECONDS] [quiet]   (defaults: build, 60)
#
# With "quiet", the service also gets a process namespace of its own with
# 100 sleeping processes and 10 idle interpreters holding 40 MiB each: the
# process and socket-owner passes then walk the same small machine in every
# run, whatever else this machine runs. Needs root, unshare (util-linux), ip
# (iproute2); python3 for "quiet".
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
window=${2:-60}
mode=${3:-}
[ -x "$build_dir/bin/BrenmoorService" ] && [ -x "$build_dir/bin/BrenmoorLHMService" ] ||
  { echo "missing programs in $build_dir/bin" >&2; exit 1; }
bench_dir=$(cd "$(dirname "$0")" && pwd)

if [ "${REST_THREADS_INSIDE:-}" != 1 ]; then
  group=""
  if [ -d /sys/fs/cgroup/cpuacct ]; then
    group=/sys/fs/cgroup/cpuacct/rest-threads-$$
  elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    group=/sys/fs/cgroup/rest-threads-$$
  fi
  [ -n "$group" ] && mkdir "$group" 2>/dev/null || group=""
  namespaces=(-n -m)
  idle=true
  if [ "$mode" = quiet ]; then
    namespaces+=(-p -f --mount-proc)
    idle='for _ in $(seq 1 100); do sleep 100000 & done
          for _ in $(seq 1 10); do python3 -c "import time; x = bytearray(40 << 20); time.sleep(100000)" & done
          sleep 1'
  fi
  status=0
  # The cgroup is bound where the namespace's own sysfs does not hide it.
  REST_THREADS_INSIDE=1 REST_THREADS_GROUP="$group" unshare "${namespaces[@]}" --propagation private -- bash -c '
    if [ -n "$REST_THREADS_GROUP" ]; then
      mkdir -p /run/rest-threads-group && mount --bind "$REST_THREADS_GROUP" /run/rest-threads-group
    fi
    mount -t sysfs sysfs /sys && ip link set lo up
    '"$idle"'
    "$0" "$@"; code=$?
    kill $(jobs -p) 2>/dev/null
    exit $code' "$0" "$build_dir" "$window" "$mode" || status=$?
  if [ -n "$group" ]; then
    for _ in $(seq 1 50); do rmdir "$group" 2>/dev/null && break; sleep 0.2; done
  fi
  exit $status
fi

source "$bench_dir/service_scratch.sh"
group_usage_ns() {
  local dir=/run/rest-threads-group
  if [ -f "$dir/cpuacct.usage" ]; then cat "$dir/cpuacct.usage"
  elif [ -f "$dir/cpu.stat" ]; then awk '/^usage_usec/ {print $2 * 1000}' "$dir/cpu.stat"
  else echo ""; fi
}
mkdir -p "$scratch/programdata" "$scratch/run"
(
  [ -d /run/rest-threads-group ] && echo $BASHPID > /run/rest-threads-group/cgroup.procs
  cd "$scratch"
  exec env ProgramData="$scratch/programdata" BRENMOOR_RUN_DIR="$scratch/run" \
    BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE= "$build_dir/bin/BrenmoorService" >/dev/null 2>&1
) &
service_pid=$!
# Start-up (first disk, board and process reads, the child's first answers).
sleep 25
kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }

# "pid tid name run-ns switches" of every thread of the tree.
threads() {
  local pid task
  for pid in $(tree_pids "$service_pid"); do
    for task in /proc/"$pid"/task/*; do
      echo "$pid ${task##*/} $(tr ' ' '_' < "$task/comm") $(cut -d' ' -f1 "$task/schedstat")" \
        "$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "$task/status")"
    done 2>/dev/null
  done
}
threads > "$scratch/before"
usage0=$(group_usage_ns)
t0=$(date +%s%N)
sleep "$window"
threads > "$scratch/after"
usage1=$(group_usage_ns)
t1=$(date +%s%N)

awk -v wall_ns=$((t1 - t0)) '
  NR == FNR { run[$2] = $4; switches[$2] = $5; next }
  ($2 in run) {
    s = wall_ns / 1e9
    ms = ($4 - run[$2]) / 1e6 / s; wakes = ($5 - switches[$2]) / s
    total += ms; total_wakes += wakes
    if (ms >= 0.005 || wakes >= 0.05) printf "%-18s %8.3f ms/s %7.2f switches/s\n", $3, ms, wakes
  }
  END { printf "threads together   %8.3f ms/s %7.2f switches/s (%.1f s)\n", total, total_wakes, wall_ns / 1e9 }
' "$scratch/before" "$scratch/after" | sort -k2 -nr
if [ -n "$usage0" ] && [ -n "$usage1" ]; then
  awk -v u=$((usage1 - usage0)) -v wall_ns=$((t1 - t0)) 'BEGIN {
    printf "tree (cgroup)      %8.3f ms/s = %.3f %% of one core\n", u / 1e6 / (wall_ns / 1e9), u / 1e7 / (wall_ns / 1e9) }'
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
