#!/usr/bin/env bash
# Writes the lists of the functions of the service and of its sensor-service
# child that run from start-up to rest, the busiest first, for the linker to
# place side by side at the start of each program's code
# (Core/service-engine/service_function_order.txt and
# LHMService/sensor-service/sensor_function_order.txt). The
# kernel maps a program's code in blocks of several pages around each page
# the program touches; with the functions that run at rest packed together,
# the blocks around them hold little else, and the code that only a request
# or a rare path needs is never mapped unless it runs.
#
#   bench/function_order.sh [BUILD_DIR] [SECONDS]   (defaults: build, 90)
#
# Runs BUILD_DIR/bin/BrenmoorService, and the sensor service it starts, under
# valgrind's callgrind (Debian's valgrind) in a temporary data folder and a
# loopback-only network namespace of its own (needs root and unshare) for
# SECONDS, then stops it. The programs run some fifty times slower there:
# SECONDS of 90 cover their start-up and several of their one-second rounds.
# A name the next build no longer has is skipped by the linker; rerun this
# after large changes.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
run_seconds=${2:-90}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
service_program="$build_dir/bin/BrenmoorService"
sensor_program="$build_dir/bin/BrenmoorLHMService"
[ -x "$service_program" ] && [ -x "$sensor_program" ] || { echo "missing programs in $build_dir/bin" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/programdata" "$scratch/run"

unshare -n bash -c '
  ip link set lo up
  cd "$1"
  env ProgramData="$1/programdata" BRENMOOR_RUN_DIR="$1/run" BRENMOOR_SERVICE_NAME=BrenmoorService \
      DEV_VERBOSE_CONSOLE= valgrind --tool=callgrind --callgrind-out-file="$1/profile.%p" --trace-children=yes --demangle=no \
      --dump-instr=no --collect-jumps=no "$2" >"$1/valgrind.log" 2>&1 &
  profiled=$!
  sleep "$3"
  kill -TERM "$profiled"
  for _ in $(seq 1 120); do kill -0 "$profiled" 2>/dev/null || break; sleep 1; done
  kill -KILL "$profiled" 2>/dev/null || true
  wait "$profiled" || true
' profile "$scratch" "$service_program" "$run_seconds"

# For each program, its own functions with instructions of their own, the
# busiest first. Callgrind names a function once in full and later by its
# number, afresh in each program's profile; a recursive call's copy carries a
# "'N" suffix.
write_order() {
  python3 - "$1" "$scratch"/profile.* > "$2" <<'EOF'
import collections, re, sys

# Costs are kept per (program file, function): both programs link the same
# platform code, and a function of both belongs in both lists.
program = sys.argv[1]
cost = collections.Counter()
for profile in sys.argv[2:]:
    objects, functions = {}, {}
    current_object, current = None, (None, None)
    after_call = False
    for line in open(profile, errors="replace"):
        line = line.rstrip("\n")
        key, equals, rest = line.partition("=")
        if equals and key in ("ob", "cob", "fn", "cfn"):
            match = re.match(r"\((\d+)\)(?: (.*))?$", rest)
            table = objects if key in ("ob", "cob") else functions
            name = rest
            if match:
                if match.group(2) is not None:
                    table[match.group(1)] = match.group(2)
                name = table.get(match.group(1))
            if key == "ob":
                current_object = name
            elif key == "fn":
                current = (current_object, name)
            continue
        if line.startswith("calls="):
            after_call = True
            continue
        if line[:1].isdigit() or line[:1] in "+-*":
            if after_call:
                after_call = False
                continue
            fields = line.split()
            if len(fields) >= 2:
                cost[current] += int(fields[1])

seen = set()
for (owner, function), instructions in cost.most_common():
    if instructions <= 0 or function is None or not (owner or "").endswith("/" + program):
        continue
    name = re.sub(r"'\d+$", "", function)
    # Code callgrind cannot name ("0x...", "(below main)") has no symbol to place.
    if name.startswith("0x") or " " in name:
        continue
    if name not in seen:
        seen.add(name)
        print(name)
EOF
  echo "wrote $(wc -l < "$2") function names to $2"
}

write_order "$(basename "$service_program")" "$source_dir/Core/service-engine/service_function_order.txt"
write_order "$(basename "$sensor_program")" "$source_dir/LHMService/sensor-service/sensor_function_order.txt"
