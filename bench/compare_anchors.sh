#!/usr/bin/env bash
# Measures the service beside a common monitor: BrenmoorService (with its
# sensor-service child) and Debian's prometheus-node-exporter run side by
# side, each in a loopback-only network namespace of its own, so that their
# ports never meet anything of this machine. Both are measured in the same
# windows, alternating:
#   idle    nobody asks either of them anything;
#   polled  once a second, /api/telemetry of the service and /metrics of the
#           exporter are fetched.
# Each window kind runs RUNS times interleaved (idle, polled, idle, ...), and
# the medians are reported: CPU % of one core and resident memory of each
# process tree (the program and its children), and service / exporter ratios.
# Last, a load burst on /api/telemetry (wrk, 16 connections, 10 s) and the
# service's tree RSS at rest before it and 15 s after it.
#
#   bench/compare_anchors.sh [BUILD_DIR] [SECONDS] [RUNS]   (defaults: build, 60, 3)
#
# Needs root (network namespaces), unshare and nsenter (util-linux), curl,
# ip (iproute2), and the bench-only Debian packages prometheus-node-exporter
# and wrk (apt-get install prometheus-node-exporter wrk); BrenmoorService and
# BrenmoorLHMService in BUILD_DIR/bin. The machine may be busy: compare the
# two columns of one run, not runs of different times.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
window_seconds=${2:-60}
runs=${3:-3}
service_program="$build_dir/bin/BrenmoorService"
exporter_program=$(command -v prometheus-node-exporter || true)
[ -x "$service_program" ] && [ -x "$build_dir/bin/BrenmoorLHMService" ] || { echo "missing programs in $build_dir/bin" >&2; exit 1; }
[ -n "$exporter_program" ] || { echo "prometheus-node-exporter is not installed" >&2; exit 1; }
for tool in unshare nsenter curl ip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

source "$(dirname "$0")/service_scratch.sh"

# CPU time: the kernel's tick-sampled user + system times over-charge
# programs that wake on timers (a thread woken by the tick is often the one
# the tick finds running), and both programs here do. Where a CPU-accounting
# cgroup can be made, each tree runs in one of its own and is charged its
# exact run time; otherwise the ticks of /proc are used.
cgroup_root=""; cgroup_usage=""
if [ -d /sys/fs/cgroup/cpuacct ] && mkdir "/sys/fs/cgroup/cpuacct/bench-probe-$$" 2>/dev/null; then
  rmdir "/sys/fs/cgroup/cpuacct/bench-probe-$$"
  cgroup_root=/sys/fs/cgroup/cpuacct; cgroup_usage=cpuacct.usage
elif [ -f /sys/fs/cgroup/cgroup.controllers ] && mkdir "/sys/fs/cgroup/bench-probe-$$" 2>/dev/null; then
  rmdir "/sys/fs/cgroup/bench-probe-$$"
  cgroup_root=/sys/fs/cgroup; cgroup_usage=cpu.stat
fi
cgroups=()
remove_cgroups() {
  local group
  for group in "${cgroups[@]}"; do
    for _ in $(seq 1 50); do rmdir "$group" 2>/dev/null && break; sleep 0.1; done
  done
}
trap 'stop_everything; remove_cgroups' EXIT
# Puts a process (and so the children it starts later) into a cgroup of its
# own; prints the cgroup's folder, or nothing. The caller adds it to cgroups.
own_cgroup() {
  [ -n "$cgroup_root" ] || return 0
  local group="$cgroup_root/bench-$$-$2"
  mkdir "$group" && echo "$1" > "$group/cgroup.procs" && echo "$group"
}
# CPU time of a tree in nanoseconds: exact from its cgroup, or from ticks.
tree_cpu_ns() {
  local pid=$1 group=$2
  if [ -n "$group" ]; then
    if [ "$cgroup_usage" = cpuacct.usage ]; then cat "$group/cpuacct.usage"
    else awk '/^usage_usec/ {print $2 * 1000}' "$group/cpu.stat"; fi
  else
    echo $(( $(tree_ticks "$pid") * 1000000000 / $(getconf CLK_TCK) ))
  fi
}

# Runs a program in a new network namespace with only loopback up; the
# program keeps the pid of the backgrounded subshell. A sysfs of its own
# shows that namespace's interfaces (the machine's sysfs would list the
# host's, which /proc/net/dev inside does not have).
in_loopback_namespace='mount -t sysfs sysfs /sys && ip link set lo up && exec "$0" "$@"'
mkdir -p "$scratch/programdata" "$scratch/run" "$scratch/exporter"
(
  cd "$scratch"
  exec env ProgramData="$scratch/programdata" BRENMOOR_RUN_DIR="$scratch/run" \
    BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE= \
    unshare -n -m --propagation private -- bash -c "$in_loopback_namespace" "$service_program" >/dev/null 2>&1
) &
service_pid=$!
(
  cd "$scratch/exporter"
  exec unshare -n -m --propagation private -- bash -c "$in_loopback_namespace" \
    "$exporter_program" --web.listen-address=127.0.0.1:9100 >"$scratch/exporter.log" 2>&1
) &
exporter_pid=$!
background_pids+=("$exporter_pid")
service_group=$(own_cgroup "$service_pid" service)
exporter_group=$(own_cgroup "$exporter_pid" exporter)
for group in "$service_group" "$exporter_group"; do [ -n "$group" ] && cgroups+=("$group"); done
if [ -n "$service_group" ] && [ -n "$exporter_group" ]; then
  echo "CPU time: exact run time from CPU-accounting cgroups"
else
  service_group=""; exporter_group=""
  echo "CPU time: tick-sampled user + system times from /proc"
fi

service_url="http://127.0.0.1:8123/api/telemetry"
exporter_url="http://127.0.0.1:9100/metrics"
fetch() { nsenter -t "$1" -n curl -sf -m 2 -o /dev/null "$2"; }

ready=""
for _ in $(seq 1 300); do
  if fetch "$service_pid" http://127.0.0.1:8123/health && fetch "$exporter_pid" "$exporter_url"; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }
  kill -0 "$exporter_pid" 2>/dev/null || { echo "the exporter ended during start-up" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || { echo "the service or the exporter did not answer" >&2; exit 1; }
# Without its browser page the service leaves the data routes unconnected
# and answers them 503 at no cost: the polled windows would measure nothing.
fetch "$service_pid" "$service_url" || { echo "$service_url does not answer; is the page built (brenmoor_ui)?" >&2; exit 1; }
# Start-up (first disk and board reads, the sensor service's first answers).
sleep 10

# One window: prints "service_cpu_pct service_rss_kb exporter_cpu_pct exporter_rss_kb".
measure_window() {
  local polled=$1 s0 e0 s1 e1 t0 t1 end
  t0=$(date +%s%N); s0=$(tree_cpu_ns "$service_pid" "$service_group"); e0=$(tree_cpu_ns "$exporter_pid" "$exporter_group")
  end=$(( $(date +%s) + window_seconds ))
  while [ "$(date +%s)" -lt "$end" ]; do
    if [ "$polled" = 1 ]; then
      fetch "$service_pid" "$service_url" || true
      fetch "$exporter_pid" "$exporter_url" || true
    fi
    sleep 1
  done
  t1=$(date +%s%N); s1=$(tree_cpu_ns "$service_pid" "$service_group"); e1=$(tree_cpu_ns "$exporter_pid" "$exporter_group")
  awk -v s="$((s1 - s0))" -v e="$((e1 - e0))" -v w="$((t1 - t0))" \
      -v sr="$(tree_rss_kb "$service_pid")" -v er="$(tree_rss_kb "$exporter_pid")" \
      'BEGIN { printf "%.3f %d %.3f %d\n", 100 * s / w, sr, 100 * e / w, er }'
}

: > "$scratch/idle"; : > "$scratch/polled"
for run in $(seq 1 "$runs"); do
  measure_window 0 | tee -a "$scratch/idle" | sed "s/^/idle   run $run (svc%, svcKB, exp%, expKB): /"
  measure_window 1 | tee -a "$scratch/polled" | sed "s/^/polled run $run (svc%, svcKB, exp%, expKB): /"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
report() {
  local file=$1 name=$2 sc sr ec er
  sc=$(awk '{print $1}' "$file" | median); sr=$(awk '{print $2}' "$file" | median)
  ec=$(awk '{print $3}' "$file" | median); er=$(awk '{print $4}' "$file" | median)
  awk -v n="$name" -v sc="$sc" -v sr="$sr" -v ec="$ec" -v er="$er" 'BEGIN {
    printf "%-7s service %.3f %% CPU, %.1f MiB | node exporter %.3f %% CPU, %.1f MiB | ratio CPU %.2f, RSS %.2f\n",
      n, sc, sr / 1024, ec, er / 1024, (ec > 0 ? sc / ec : 0), (er > 0 ? sr / er : 0) }'
}
echo "medians of $runs windows of $window_seconds s (CPU % of one core, tree RSS):"
report "$scratch/idle" idle
report "$scratch/polled" polled

if command -v wrk >/dev/null; then
  rest_kb=$(tree_rss_kb "$service_pid")
  nsenter -t "$service_pid" -n wrk -t2 -c16 -d10s "$service_url" | grep -E "Requests/sec" | sed 's/^/burst: /'
  sleep 15
  after_kb=$(tree_rss_kb "$service_pid")
  awk -v a="$rest_kb" -v b="$after_kb" 'BEGIN {
    printf "service tree RSS at rest %.1f MiB, 15 s after the burst %.1f MiB (%+.1f MiB)\n", a / 1024, b / 1024, (b - a) / 1024 }'
else
  echo "wrk is not installed: no load burst"
fi
