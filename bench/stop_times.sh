#!/usr/bin/env bash
# Times the service's stops: starts BrenmoorService in the foreground (as
# `make run` does) in a temporary data and run folder, stops it by SIGTERM or
# by POST /api/service/stop, either once it runs or while it starts, and
# prints for each stop the time from the request to the process's end, its
# exit status, the longest wait its log names and the load of the moment.
#
#   bench/stop_times.sh [options]
#     --bin DIR          the programs (default build/bin)
#     --runs N           stops in this batch (default 10)
#     --moment M         running (after its page listens, 1..12 s later) or
#                        startup (0.2..2.5 s after its start)
#     --startup-window LO HI
#                        with startup: LO..HI seconds after its start instead
#                        (a quiet machine starts within 0.2 s)
#     --via V            term (default), http, or mixed (every third by http)
#     --smartctl hang    a smartctl beside the program that never answers
#                        (the service looks there first)
#     --sensor-stopped   the sensor service child is stopped (SIGSTOP) 2..5 s
#                        before the stop
#     --cpus LIST        runs the service on these cores (taskset)
#     --load             a busy loop per core and 3 000 sleeping processes
#                        for the batch's length
#     --keep DIR         keeps the logs of every stop over 15 s there
#     --clients N|LO:HI  N (or LO..HI, drawn per stop) clients reading whole
#                        process lists from its banner on and as it stops:
#                        half ask GET /api/processes over and over, half the
#                        gRPC CPU and memory process lists
#                        (brenmoor-telemetry-client --processes)
#     --checks           after each stop: whether the console's end line
#                        came, whether the model file was written since the
#                        stop was asked for, and how the next start finds
#                        the stopped run's session (it starts the service
#                        again on the same data folder, reads the session
#                        row once its banner is out, and stops it)
#     --netns            runs each service in a network namespace of its own
#                        (loopback only; needs root), so that batches run
#                        side by side and beside other users of the ports;
#                        without it the service takes the usual ports
#                        (8123..8140, 50051), and each run takes the
#                        lock file named by BRENMOOR_PORTS_LOCK when it
#                        is set (others who take it wait)
# The programs are copied into a fresh root-owned folder, so that a
# smartctl placed beside them passes the service's check of what it runs.
# Output: one tab-separated line per stop:
#   run moment via seconds status longest_wait_ms longest_wait load1 notes
# With --checks the notes hold end-line or NO-end-line, model-written or
# MODEL-NOT-WRITTEN, and session-NORMAL (or session-<what the next start
# found>).
set -uo pipefail

startup_low=0.2 startup_high=2.5
bin=build/bin runs=10 moment=running via=term smartctl="" sensor_stopped=0 cpus="" load=0 keep="" netns=0
clients="" checks=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift ;;
    --runs) runs=$2; shift ;;
    --moment) moment=$2; shift ;;
    --startup-window) startup_low=$2 startup_high=$3; shift 2 ;;
    --via) via=$2; shift ;;
    --smartctl) smartctl=$2; shift ;;
    --sensor-stopped) sensor_stopped=1 ;;
    --cpus) cpus=$2; shift ;;
    --load) load=1 ;;
    --keep) keep=$2; shift ;;
    --netns) netns=1 ;;
    --clients) clients=$2; shift ;;
    --checks) checks=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bin=$(cd "$bin" && pwd)
lock=${BRENMOOR_PORTS_LOCK:-}

stage=$(mktemp -d /tmp/stop-times.XXXXXX)
chmod 0755 "$stage"
[ -n "$lock" ] && [ -e "$lock" ] && [ "$netns" = 0 ] || lock=$stage/ports.lock
load_pids=() client_pids=()
service_pid="" sensor_pid=""

cleanup() {
  local pid
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null
  [ -n "$sensor_pid" ] && kill -KILL "$sensor_pid" 2>/dev/null
  for pid in "${client_pids[@]}" "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$stage"
}
trap cleanup EXIT

cp "$bin/BrenmoorService" "$bin/BrenmoorLHMService" "$stage/"
if [ -n "$clients" ]; then
  cp "$bin/brenmoor-telemetry-client" "$stage/" || { echo "--clients needs $bin/brenmoor-telemetry-client" >&2; exit 2; }
fi
[ -d "$bin/ui" ] && cp -r "$bin/ui" "$stage/ui"
if [ "$smartctl" = hang ]; then
  # Answers nothing, whatever it is asked, until it is killed.
  printf '#!/bin/sh\nexec sleep 3600\n' > "$stage/smartctl"
  chmod 0755 "$stage/smartctl"
fi

if [ "$load" = 1 ]; then
  for _ in $(seq "$(nproc)"); do (while :; do :; done) & load_pids+=($!); done
  for _ in $(seq 3000); do sleep 3600 & load_pids+=($!); done
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
pick() { awk -v lo="$1" -v hi="$2" -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.1f", lo + rand() * (hi - lo) }'; }

source "$(dirname "$0")/sensor_child.sh"

# The longest wait the stop's log names, as "ms<TAB>what".
longest_wait() {
  cat "$1"/*.log 2>/dev/null | grep -aE 'took [0-9]+ ms|\(for [0-9]+ ms\)' |
    grep -aiE 'stop|wait|release|join' |
    awk '{
      line = $0; best = -1
      while (match(line, /(took|for) [0-9]+ ms/)) {
        n = substr(line, RSTART, RLENGTH); gsub(/[^0-9]/, "", n)
        if (n + 0 > best) best = n + 0
        line = substr(line, RSTART + RLENGTH)
      }
      if (best > max) { max = best; text = $0 }
    } END {
      if (max == "") { print "0\t-"; exit }
      sub(/^.*\] /, "", text); gsub(/\t/, " ", text); print max "\t" substr(text, 1, 160)
    }'
}

# How many clients this stop gets: N, or one drawn from LO..HI.
client_count() {
  case "$clients" in
    *:*) awk -v lo="${clients%%:*}" -v hi="${clients##*:}" -v seed="$RANDOM" \
           'BEGIN { srand(seed); printf "%d", lo + int(rand() * (hi - lo + 1)) }' ;;
    *) echo "$clients" ;;
  esac
}

# Starts COUNT clients of the service PID whose page is PAGE; they end when
# the service does, or stop_clients ends them.
start_clients() {
  local pid=$1 page=$2 count=$3 i in_net=()
  [ "$netns" = 1 ] && in_net=(nsenter -t "$pid" -n)
  # The routes wait behind the first-run form on a fresh data folder.
  "${in_net[@]}" curl -s -m 20 -o /dev/null -X POST -H "Origin: $page" -H 'Content-Type: application/json' \
    --data '{"company_name":"Bench","user_full_name":"Stop Times"}' "$page/first-run"
  for i in $(seq "$count"); do
    if [ $((i % 2)) = 1 ]; then
      ( while kill -0 "$pid" 2>/dev/null; do
          "${in_net[@]}" curl -s -m 30 -o /dev/null "$page/api/processes" || sleep 0.2
        done ) {lock_fd}>&- &
    else
      ( while kill -0 "$pid" 2>/dev/null; do
          "${in_net[@]}" "$stage/brenmoor-telemetry-client" --processes --address 127.0.0.1:50051 \
            > /dev/null 2>&1 || sleep 0.2
        done ) {lock_fd}>&- &
    fi
    client_pids+=($!)
  done
}

stop_clients() {
  local pid
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null; done
  client_pids=()
}

# The termination type of the first session in the data folder DATA as the
# next start finds it: the service is started again there (in the same
# way), the row is read once its banner is out, and it is stopped.
next_start_session() {
  local data=$1 run console pid answer="" own_net=() launcher=() db guard
  run=$(mktemp -d) console=$data/console-next.txt
  [ -n "$cpus" ] && launcher=(taskset -c "$cpus")
  [ "$netns" = 1 ] && own_net=(unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh)
  setsid "${own_net[@]}" env ProgramData=$data BRENMOOR_RUN_DIR=$run BRENMOOR_SERVICE_NAME=BrenmoorService \
    BRENMOOR_FOREGROUND=1 "${launcher[@]}" "$stage/BrenmoorService" > "$console" 2>&1 {lock_fd}>&- &
  pid=$!
  for _ in $(seq 1800); do
    grep -q 'To stop it' "$console" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  db=$(find "$data" -name brenmoor.db -print -quit)
  [ -n "$db" ] && answer=$(sqlite3 -readonly "$db" \
    "SELECT COALESCE(termination_type, 'OPEN') FROM machine_sessions ORDER BY session_id LIMIT 1" 2>/dev/null)
  kill -TERM "$pid" 2>/dev/null
  ( sleep 60; kill -KILL "$pid" 2>/dev/null ) {lock_fd}>&- &
  guard=$!
  wait "$pid" 2>/dev/null
  kill "$guard" 2>/dev/null
  rm -rf "$run"
  echo "${answer:-none}"
}

one_run() {
  local n=$1 how=$2 data run console page_port t0 t1 status seconds waited notes="" started_at
  data=$(mktemp -d) run=$(mktemp -d)
  console=$data/console.txt
  local launcher=()
  [ -n "$cpus" ] && launcher=(taskset -c "$cpus")
  # Every wait of the stop is logged at INFO (those of 2 s and more at WARN).
  mkdir -p "$data/Brenmoor/config"
  echo "LOG_LEVEL=INFO" > "$data/Brenmoor/config/brenmoor.conf"
  local own_net=()
  [ "$netns" = 1 ] && own_net=(unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh)
  started_at=$(now)
  setsid "${own_net[@]}" env ProgramData=$data BRENMOOR_RUN_DIR=$run BRENMOOR_SERVICE_NAME=BrenmoorService BRENMOOR_FOREGROUND=1 \
    "${launcher[@]}" "$stage/BrenmoorService" > "$console" 2>&1 {lock_fd}>&- &
  service_pid=$!
  if [ "$moment" = running ]; then
    for _ in $(seq 1800); do
      grep -q 'To stop it' "$console" 2>/dev/null && break
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q 'To stop it' "$console" || notes+="no-banner;"
    notes+="page-after-$(elapsed "$started_at" "$(now)")s;"
    if [ -n "$clients" ] && grep -q 'To stop it' "$console"; then
      local count
      count=$(client_count)
      start_clients "$service_pid" \
        "http://127.0.0.1:$(grep -aoE '127\.0\.0\.1:[0-9]+' "$console" | head -1 | cut -d: -f2)" "$count"
      notes+="clients-$count;"
    fi
    if [ "$smartctl" = hang ]; then
      # The drives' SMART data is read when a client asks for the drives:
      # the names first (the routes wait behind the first-run form), then
      # the inventory, whose answer does not wait for smartctl.
      local in_net=() page
      [ "$netns" = 1 ] && in_net=(nsenter -t "$service_pid" -n)
      page=http://127.0.0.1:$(grep -aoE '127\.0\.0\.1:[0-9]+' "$console" | head -1 | cut -d: -f2)
      "${in_net[@]}" curl -s -m 10 -o /dev/null -X POST -H "Origin: $page" -H 'Content-Type: application/json' \
        --data '{"company_name":"Bench","user_full_name":"Stop Times"}' "$page/first-run"
      "${in_net[@]}" curl -s -m 20 -o /dev/null "$page/api/inventory"
      "${in_net[@]}" curl -s -m 20 -o /dev/null -X POST -H "Origin: $page" "$page/api/refresh-disks"
      sleep 1
      # The stand-in execs sleep: a child of the service named so is it.
      local task child
      for task in /proc/"$service_pid"/task/*; do
        for child in $(cat "$task/children" 2>/dev/null); do
          [ "$(cat "/proc/$child/comm" 2>/dev/null)" = sleep ] && notes+="smartctl-hangs;"
        done
      done
    fi
    sleep "$(pick 1 12)"
  else
    sleep "$(pick "$startup_low" "$startup_high")"
    grep -q 'To stop it' "$console" && notes+="banner-before-stop;"
  fi
  sensor_pid=$(sensor_child "$service_pid") || sensor_pid=""
  if [ "$sensor_stopped" = 1 ]; then
    if [ -n "$sensor_pid" ]; then
      kill -STOP "$sensor_pid"
      sleep "$(pick 2 5)"
    else
      notes+="no-sensor-child;"
    fi
  fi
  local loadavg
  loadavg=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(now)
  if [ "$how" = http ]; then
    page_port=$(grep -aoE '127\.0\.0\.1:[0-9]+' "$console" | head -1 | cut -d: -f2)
    if [ -n "$page_port" ]; then
      local in_net=()
      [ "$netns" = 1 ] && in_net=(nsenter -t "$service_pid" -n)
      # The route is behind the first-run form on a fresh data folder:
      # the names are given first.
      local page=http://127.0.0.1:$page_port answer
      "${in_net[@]}" curl -s -m 10 -o /dev/null -X POST -H "Origin: $page" -H 'Content-Type: application/json' \
        --data '{"company_name":"Bench","user_full_name":"Stop Times"}' "$page/first-run"
      t0=$(now)
      answer=$("${in_net[@]}" curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST -H "Origin: $page" \
        "$page/api/service/stop")
      notes+="stop-route-$answer;"
    else
      notes+="no-port-so-term;"
      kill -TERM "$service_pid"
    fi
  else
    kill -TERM "$service_pid"
  fi
  # A stop that never ends is ended after two minutes, and said so.
  # Its sleep must not hold the ports' lock once the run is over.
  (sleep 120; kill -KILL "$service_pid" 2>/dev/null && echo "# run $n: killed after 120 s" >&2) {lock_fd}>&- &
  local watchdog=$!
  wait "$service_pid"
  status=$?
  t1=$(now)
  kill "$watchdog" 2>/dev/null
  stop_clients
  service_pid=""
  seconds=$(elapsed "$t0" "$t1")
  if [ "$checks" = 1 ]; then
    local model written=0
    if grep -aq 'Brenmoor stopped\.' "$console"; then notes+="end-line;"; else notes+="NO-end-line;"; fi
    model=$(find "$data" -name neural_network.dat -print -quit)
    [ -n "$model" ] && written=$(awk -v m="$(stat -c %.9Y "$model")" -v t="$t0" 'BEGIN { print (m >= t) ? 1 : 0 }')
    if [ "$written" = 1 ]; then notes+="model-written;"; else notes+="MODEL-NOT-WRITTEN;"; fi
    grep -aq 'NOT all saved' "$data"/Brenmoor/log/*.log 2>/dev/null && notes+="NOT-ALL-SAVED;"
  fi
  if [ -n "$sensor_pid" ] && kill -0 "$sensor_pid" 2>/dev/null &&
     tr '\0' ' ' < "/proc/$sensor_pid/cmdline" 2>/dev/null | grep -q BrenmoorLHMService; then
    notes+="sensor-child-left;"
    kill -KILL "$sensor_pid"
  fi
  sensor_pid=""
  grep -aq 'during start-up' "$data"/Brenmoor/log/*.log 2>/dev/null && notes+="stop-during-start-up;"
  waited=$(longest_wait "$data/Brenmoor/log")
  if [ -n "$keep" ] && awk -v s="$seconds" 'BEGIN { exit !(s > 15) }'; then
    mkdir -p "$keep/run-$n-$$"
    cp -r "$data/Brenmoor/log" "$console" "$keep/run-$n-$$/" 2>/dev/null
  fi
  [ "$checks" = 1 ] && notes+="session-$(next_start_session "$data");"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$moment" "$how" "$seconds" "$status" "$waited" "$loadavg" "${notes:--}"
  rm -rf "$data" "$run"
}

echo "# $(date -u +%FT%TZ) bin=$bin moment=$moment via=$via smartctl=${smartctl:-system} sensor_stopped=$sensor_stopped load=$load cpus=${cpus:-all}"
echo "# loadavg at start: $(cat /proc/loadavg)"
for n in $(seq "$runs"); do
  how=$via
  [ "$via" = mixed ] && { how=term; [ $((n % 3)) = 0 ] && how=http; }
  exec {lock_fd}>> "$lock"
  asked=$(now)
  flock "$lock_fd"
  echo "# run $n: waited $(elapsed "$asked" "$(now)") s for the ports" >&2
  one_run "$n" "$how"
  exec {lock_fd}>&-
done
echo "# loadavg at end: $(cat /proc/loadavg)"
