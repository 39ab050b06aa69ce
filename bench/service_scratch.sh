# Sourced by the benchmark scripts: runs BrenmoorService as the service in a
# temporary data folder (nothing of this machine's Brenmoor folders is
# touched) and stops it, and whatever the script started, on exit.
#
#   start_service_in_scratch SERVICE_PROGRAM    sets service_pid and scratch
#   background_pids+=(PID)                      killed first on exit
#   tree_pids / tree_ticks / tree_rss_kb PID     a process and its descendants

scratch=$(mktemp -d)
service_pid=""
background_pids=()

stop_everything() {
  local pid
  for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop_everything EXIT

start_service_in_scratch() {
  mkdir -p "$scratch/programdata" "$scratch/run"
  (
    cd "$scratch"
    # Every client of a benchmark is this one account, which the service
    # otherwise allows only a few event streams.
    exec env ProgramData="$scratch/programdata" BRENMOOR_RUN_DIR="$scratch/run" \
      BRENMOOR_SERVICE_NAME=BrenmoorService BRENMOOR_STREAM_CLIENTS_PER_ACCOUNT=64 DEV_VERBOSE_CONSOLE= \
      "$1" >/dev/null 2>&1
  ) &
  service_pid=$!
}

# Every descendant of a process, through the children of each of its threads
# (the sensor service is started by a thread of the service).
tree_pids() {
  local pid=$1 task child
  echo "$pid"
  for task in /proc/"$pid"/task/*; do
    for child in $(cat "$task/children" 2>/dev/null); do tree_pids "$child"; done
  done
}
# user + system ticks of a tree, counted after the command name, which may
# contain blanks.
tree_ticks() {
  local sum=0 pid t
  for pid in $(tree_pids "$1"); do
    t=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}') || t=0
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
tree_rss_kb() {
  local sum=0 pid r
  for pid in $(tree_pids "$1"); do
    r=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || r=0
    sum=$((sum + ${r:-0}))
  done
  echo "$sum"
}
