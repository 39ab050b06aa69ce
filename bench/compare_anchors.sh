#!/usr/bin/env bash
# Measures the service beside two common monitors: BrenmoorService (with its
# sensor-service child), Debian's prometheus-node-exporter (the lightest:
# reads on request, keeps nothing) and Debian's netdata (the nearest peer:
# collects every second, keeps history on disk, and is set to learn
# per-metric anomalies) run side by side, each in a loopback-only network
# namespace of its own, so that their ports never meet anything of this
# machine. All three start together and are measured in the same windows,
# alternating:
#   idle    nobody asks any of them anything;
#   polled  once a second, /api/telemetry of the service, /metrics of the
#           exporter and /api/v1/allmetrics?format=prometheus of netdata are
#           fetched: each program's whole current state in one answer.
# Each window kind runs RUNS times interleaved (idle, polled, idle, ...), and
# the medians are reported: CPU % of one core and resident memory of each
# process tree (the program and its children), the service / exporter and
# service / netdata ratios, and beside each window the machine's 1-minute
# load average and its busy % of all cores over the window (/proc/stat).
# Last, a load burst on /api/telemetry (wrk, 16 connections, 10 s) and the
# service's tree RSS at rest before it and 15 s after it.
#
#   bench/compare_anchors.sh [BUILD_DIR] [SECONDS] [RUNS]   (defaults: build, 60, 3)
#
# Needs root (network namespaces, mounts), unshare and nsenter (util-linux),
# curl, ip (iproute2), and the bench-only Debian packages
# prometheus-node-exporter, netdata and wrk (apt-get install
# prometheus-node-exporter netdata wrk; none of them is needed by the service
# itself, and their system services need not run); BrenmoorService and
# BrenmoorLHMService in BUILD_DIR/bin. The machine may be busy: compare the
# columns of one run, not runs of different times.
#
# netdata runs from a configuration of its own in the scratch folder (its
# config, cache, lib and log folders are there: nothing of /etc/netdata or
# /var is read or written), in the foreground, with its web server on
# 127.0.0.1:19999 of its namespace, no cloud link and no anonymous
# statistics; otherwise as installed: it drops to the netdata user and starts
# its stock plugins, which keep running or disable themselves as they find
# something to collect on this machine (the script prints what still runs).
# It sees the machine's control groups (the others' namespaces have a sysfs
# of their own, which hides them), as its cgroups collector would. Its
# configuration asks for anomaly detection ([ml] enabled = yes); whether its
# build has it and whether it runs is checked and printed: Debian's 1.37.1 is
# built without it, so there the peer's figures are without learning.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
window_seconds=${2:-60}
runs=${3:-3}
service_program="$build_dir/bin/BrenmoorService"
exporter_program=$(command -v prometheus-node-exporter || true)
netdata_program=$(command -v netdata || ls /usr/sbin/netdata 2>/dev/null || true)
[ -x "$service_program" ] && [ -x "$build_dir/bin/BrenmoorLHMService" ] || { echo "missing programs in $build_dir/bin" >&2; exit 1; }
[ -n "$exporter_program" ] || { echo "prometheus-node-exporter is not installed" >&2; exit 1; }
[ -n "$netdata_program" ] || { echo "netdata is not installed" >&2; exit 1; }
id netdata >/dev/null 2>&1 || { echo "the netdata user is missing (install Debian's netdata)" >&2; exit 1; }
for tool in unshare nsenter curl ip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

source "$(dirname "$0")/service_scratch.sh"

# CPU time: the kernel's tick-sampled user + system times over-charge
# programs that wake on timers (a thread woken by the tick is often the one
# the tick finds running), and all three programs here do. Where a
# CPU-accounting cgroup can be made, each tree runs in one of its own and is
# charged its exact run time; otherwise the ticks of /proc are used.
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
netdata_pid=""
# netdata writes its database on the way out: let it finish before its
# folder is removed.
stop_netdata() {
  [ -n "$netdata_pid" ] && kill -0 "$netdata_pid" 2>/dev/null || return 0
  kill -TERM "$netdata_pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$netdata_pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$netdata_pid" 2>/dev/null || true
  sleep 1
}
trap 'stop_netdata; stop_everything; remove_cgroups' EXIT
# A cgroup of its own for each tree; prints its folder, or nothing. Each
# program joins its cgroup before it starts (join_cgroup in the subshell that
# then execs it), so every child it ever starts is charged to it.
new_cgroup() {
  [ -n "$cgroup_root" ] || return 0
  local group="$cgroup_root/bench-$$-$1"
  mkdir "$group" && echo "$group"
}
join_cgroup() { [ -z "$1" ] || echo "$BASHPID" > "$1/cgroup.procs"; }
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
# netdata's namespace keeps the machine's control groups: they are moved
# aside before the new sysfs covers them, and back under it.
netdata_namespace='mount --rbind /sys/fs/cgroup "$CGROUP_HOLD" && mount -t sysfs sysfs /sys &&
  mount --move "$CGROUP_HOLD" /sys/fs/cgroup && ip link set lo up && exec "$0" "$@"'
mkdir -p "$scratch/programdata" "$scratch/run" "$scratch/exporter"

# netdata's own folders. It drops to the netdata user, which must reach them
# (the scratch folder is otherwise the owner's only).
netdata_dir="$scratch/netdata"
mkdir -p "$netdata_dir/etc" "$netdata_dir/cache" "$netdata_dir/lib" "$netdata_dir/log" "$netdata_dir/cgroup"
touch "$netdata_dir/etc/.opt-out-from-anonymous-statistics"
mkdir -p "$netdata_dir/lib/cloud.d"
printf '[global]\n  enabled = no\n' > "$netdata_dir/lib/cloud.d/cloud.conf"
cat > "$netdata_dir/etc/netdata.conf" <<EOF
[global]
  run as user = netdata
[directories]
  config = $netdata_dir/etc
  cache = $netdata_dir/cache
  lib = $netdata_dir/lib
  log = $netdata_dir/log
  home = $netdata_dir/lib
  lock = $netdata_dir/lib/lock
[web]
  bind to = 127.0.0.1:19999
[registry]
  enabled = no
[ml]
  enabled = yes
EOF
chown -R netdata:netdata "$netdata_dir/cache" "$netdata_dir/lib" "$netdata_dir/log"
chmod 711 "$scratch" "$netdata_dir"

service_group=$(new_cgroup service)
exporter_group=$(new_cgroup exporter)
netdata_group=$(new_cgroup netdata)
for group in "$service_group" "$exporter_group" "$netdata_group"; do [ -n "$group" ] && cgroups+=("$group"); done
(
  cd "$scratch"
  join_cgroup "$service_group"
  exec env ProgramData="$scratch/programdata" BRENMOOR_RUN_DIR="$scratch/run" \
    BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE= \
    unshare -n -m --propagation private -- bash -c "$in_loopback_namespace" "$service_program" >/dev/null 2>&1
) &
service_pid=$!
(
  cd "$scratch/exporter"
  join_cgroup "$exporter_group"
  exec unshare -n -m --propagation private -- bash -c "$in_loopback_namespace" \
    "$exporter_program" --web.listen-address=127.0.0.1:9100 >"$scratch/exporter.log" 2>&1
) &
exporter_pid=$!
background_pids+=("$exporter_pid")
(
  cd "$netdata_dir"
  join_cgroup "$netdata_group"
  exec env DO_NOT_TRACK=1 CGROUP_HOLD="$netdata_dir/cgroup" \
    unshare -n -m --propagation private -- bash -c "$netdata_namespace" \
    "$netdata_program" -D -c "$netdata_dir/etc/netdata.conf" -P "$netdata_dir/netdata.pid" >"$scratch/netdata.out" 2>&1
) &
netdata_pid=$!
if [ -n "$service_group" ] && [ -n "$exporter_group" ] && [ -n "$netdata_group" ]; then
  echo "CPU time: exact run time from CPU-accounting cgroups"
else
  service_group=""; exporter_group=""; netdata_group=""
  echo "CPU time: tick-sampled user + system times from /proc"
fi

service_url="http://127.0.0.1:8123/api/telemetry"
exporter_url="http://127.0.0.1:9100/metrics"
# The whole current state in one answer, as the other two give, in the text
# format a Prometheus server scrapes; /api/v1/data answers one chart and the
# dashboard asks it once per chart shown.
netdata_url="http://127.0.0.1:19999/api/v1/allmetrics?format=prometheus"
fetch() { nsenter -t "$1" -n curl -sf -m 2 -o /dev/null "$2"; }

ready=""
# netdata answers once its start-up scripts have looked at the machine
# (15-20 s here).
for _ in $(seq 1 900); do
  if fetch "$service_pid" http://127.0.0.1:8123/health && fetch "$exporter_pid" "$exporter_url" &&
     fetch "$netdata_pid" http://127.0.0.1:19999/api/v1/info; then ready=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended during start-up" >&2; exit 1; }
  kill -0 "$exporter_pid" 2>/dev/null || { echo "the exporter ended during start-up" >&2; exit 1; }
  kill -0 "$netdata_pid" 2>/dev/null || { echo "netdata ended during start-up:" >&2; tail -5 "$scratch/netdata.out" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ready" ] || { echo "the service, the exporter or netdata did not answer" >&2; exit 1; }
# Without its browser page the service leaves the data routes unconnected
# and answers them 503 at no cost: the polled windows would measure nothing.
fetch "$service_pid" "$service_url" || { echo "$service_url does not answer; is the page built (brenmoor_ui)?" >&2; exit 1; }
# Start-up (first disk and board reads, the sensor service's first answers;
# netdata's plugins that find nothing to collect disable themselves).
sleep 30

# Is netdata's anomaly detection on? Its build says whether it has it, its
# effective configuration whether the [ml] section was taken, and its API
# lists the anomaly-detection charts it keeps while it runs.
netdata_ml_build=$("$netdata_program" -W buildinfo 2>/dev/null | awk -F: '/Machine Learning/ { gsub(/^ +/, "", $2); print $2 }')
netdata_ml_charts=$(nsenter -t "$netdata_pid" -n curl -sf -m 5 http://127.0.0.1:19999/api/v1/charts |
  grep -Eo '"id": *"anomaly_detection[^"]*"' | wc -l) || true
if nsenter -t "$netdata_pid" -n curl -sf -m 5 http://127.0.0.1:19999/netdata.conf | grep -q "section 'ml' is not used"; then
  netdata_ml_conf="ignored"
else
  netdata_ml_conf="taken"
fi
if [ "${netdata_ml_charts:-0}" -gt 0 ]; then netdata_ml=ON; else netdata_ml=OFF; fi
echo "netdata anomaly detection: $netdata_ml ([ml] enabled = yes $netdata_ml_conf; build: Machine Learning ${netdata_ml_build:-unknown}; ${netdata_ml_charts:-0} anomaly_detection charts in /api/v1/charts)"
# What of netdata runs at rest: the daemon and the plugins still alive.
echo "netdata tree: $(for pid in $(tree_pids "$netdata_pid"); do
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | awk '{ n = $1; if (n ~ /(bash|sh|python3)$/ && $2 != "") n = $2; sub(/.*\//, "", n); s = n; for (i = 2; i <= NF; i++) if ($i ~ /^--/) s = s " " $i; print s }'
done | paste -sd, - | sed 's/,/, /g')"
echo "netdata charts: $(nsenter -t "$netdata_pid" -n curl -sf -m 5 http://127.0.0.1:19999/api/v1/charts |
  awk -F'[:,]' '/"charts_count"|"dimensions_count"/ { gsub(/[ "\t]/, "", $1); gsub(/ /, "", $2); printf "%s %s ", $1, $2 }')"

# The whole machine's busy and total jiffies (all cores; idle and iowait are
# not busy).
machine_jiffies() { awk '/^cpu / { t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t }' /proc/stat; }

# One window: prints "service_cpu_pct service_rss_kb exporter_cpu_pct
# exporter_rss_kb netdata_cpu_pct netdata_rss_kb load_1min machine_busy_pct".
measure_window() {
  local polled=$1 s0 e0 n0 s1 e1 n1 t0 t1 m0 m1 end
  m0=$(machine_jiffies)
  t0=$(date +%s%N); s0=$(tree_cpu_ns "$service_pid" "$service_group"); e0=$(tree_cpu_ns "$exporter_pid" "$exporter_group")
  n0=$(tree_cpu_ns "$netdata_pid" "$netdata_group")
  end=$(( $(date +%s) + window_seconds ))
  while [ "$(date +%s)" -lt "$end" ]; do
    if [ "$polled" = 1 ]; then
      fetch "$service_pid" "$service_url" || true
      fetch "$exporter_pid" "$exporter_url" || true
      fetch "$netdata_pid" "$netdata_url" || true
    fi
    sleep 1
  done
  t1=$(date +%s%N); s1=$(tree_cpu_ns "$service_pid" "$service_group"); e1=$(tree_cpu_ns "$exporter_pid" "$exporter_group")
  n1=$(tree_cpu_ns "$netdata_pid" "$netdata_group")
  m1=$(machine_jiffies)
  awk -v s="$((s1 - s0))" -v e="$((e1 - e0))" -v n="$((n1 - n0))" -v w="$((t1 - t0))" \
      -v sr="$(tree_rss_kb "$service_pid")" -v er="$(tree_rss_kb "$exporter_pid")" -v nr="$(tree_rss_kb "$netdata_pid")" \
      -v load="$(cut -d' ' -f1 /proc/loadavg)" -v m0="$m0" -v m1="$m1" 'BEGIN {
    split(m0, a, " "); split(m1, b, " ")
    printf "%.3f %d %.3f %d %.3f %d %.2f %.1f\n", 100 * s / w, sr, 100 * e / w, er, 100 * n / w, nr,
      load, (b[2] > a[2] ? 100 * (b[1] - a[1]) / (b[2] - a[2]) : 0) }'
}

: > "$scratch/idle"; : > "$scratch/polled"
columns="svc%, svcKB, exp%, expKB, nd%, ndKB, load1, busy%"
for run in $(seq 1 "$runs"); do
  measure_window 0 | tee -a "$scratch/idle" | sed "s/^/idle   run $run ($columns): /"
  measure_window 1 | tee -a "$scratch/polled" | sed "s/^/polled run $run ($columns): /"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
report() {
  local file=$1 name=$2 sc sr ec er nc nr load busy
  sc=$(awk '{print $1}' "$file" | median); sr=$(awk '{print $2}' "$file" | median)
  ec=$(awk '{print $3}' "$file" | median); er=$(awk '{print $4}' "$file" | median)
  nc=$(awk '{print $5}' "$file" | median); nr=$(awk '{print $6}' "$file" | median)
  load=$(awk '{print $7}' "$file" | median); busy=$(awk '{print $8}' "$file" | median)
  awk -v n="$name" -v sc="$sc" -v sr="$sr" -v ec="$ec" -v er="$er" -v nc="$nc" -v nr="$nr" \
      -v load="$load" -v busy="$busy" 'BEGIN {
    printf "%-7s service %.3f %% CPU, %.1f MiB | node exporter %.3f %% CPU, %.1f MiB | ratio CPU %.2f, RSS %.2f\n",
      n, sc, sr / 1024, ec, er / 1024, (ec > 0 ? sc / ec : 0), (er > 0 ? sr / er : 0)
    printf "%-7s netdata %.3f %% CPU, %.1f MiB | service/netdata ratio CPU %.2f, RSS %.2f | machine: load %.2f, busy %.1f %%\n",
      "", nc, nr / 1024, (nc > 0 ? sc / nc : 0), (nr > 0 ? sr / nr : 0), load, busy }'
}
echo "medians of $runs windows of $window_seconds s (CPU % of one core, tree RSS; machine: 1-minute load, busy % of all cores):"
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
