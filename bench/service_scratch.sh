# Sourced by the benchmark scripts: runs BrenmoorService as the service in a
# temporary data folder (nothing of this machine's Brenmoor folders is
# touched) and stops it, and whatever the script started, on exit.
#
#   start_service_in_scratch SERVICE_PROGRAM    sets service_pid and scratch
#   background_pids+=(PID)                      killed first on exit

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
    exec env ProgramData="$scratch/programdata" BRENMOOR_RUN_DIR="$scratch/run" \
      BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE= "$1" >/dev/null 2>&1
  ) &
  service_pid=$!
}
