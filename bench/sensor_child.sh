# Sourced by the benchmark scripts that look at the service's sensor service.
#
#   sensor_child SERVICE_PID    prints the sensor service's pid, or fails

# The sensor service is started by a thread of the service: look at the
# children of every thread.
sensor_child() {
  local task child
  for task in /proc/"$1"/task/*; do
    for child in $(cat "$task/children" 2>/dev/null); do
      if tr '\0' ' ' < "/proc/$child/cmdline" 2>/dev/null | grep -q BrenmoorLHMService; then
        echo "$child"
        return 0
      fi
    done
  done
  return 1
}
