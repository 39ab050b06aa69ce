#!/usr/bin/env bash
# Writes the list of the service's own functions that run from start-up to
# rest, the busiest first, for the linker to place side by side at the start
# of the program's code (Core/service-engine/service_function_order.txt). The
# kernel maps a program's code in blocks of several pages around each page
# the program touches; with the functions that run at rest packed together,
# the blocks around them hold little else, and the code that only a request
# or a rare path needs is never mapped unless it runs.
#
#   bench/function_order.sh [BUILD_DIR] [SECONDS] [OUTPUT]
#       (defaults: build, 90, Core/service-engine/service_function_order.txt)
#
# Runs BUILD_DIR/bin/BrenmoorService under valgrind's callgrind (Debian's
# valgrind) in a temporary data folder and a loopback-only network namespace
# of its own (needs root and unshare) for SECONDS, then stops it. The program
# runs some fifty times slower there: SECONDS of 90 cover its start-up and
# several of its one-second rounds. A name the next build no longer has is
# skipped by the linker; rerun this after large changes.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
run_seconds=${2:-90}
output=${3:-$(cd "$(dirname "$0")/.." && pwd)/Core/service-engine/service_function_order.txt}
service_program="$build_dir/bin/BrenmoorService"
[ -x "$service_program" ] || { echo "missing $service_program" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/programdata" "$scratch/run"

unshare -n bash -c '
  ip link set lo up
  cd "$1"
  env ProgramData="$1/programdata" BRENMOOR_RUN_DIR="$1/run" BRENMOOR_SERVICE_NAME=BrenmoorService \
      DEV_VERBOSE_CONSOLE= valgrind --tool=callgrind --callgrind-out-file="$1/profile" --demangle=no \
      --dump-instr=no --collect-jumps=no "$2" >"$1/valgrind.log" 2>&1 &
  profiled=$!
  sleep "$3"
  kill -TERM "$profiled"
  for _ in $(seq 1 120); do kill -0 "$profiled" 2>/dev/null || break; sleep 1; done
  kill -KILL "$profiled" 2>/dev/null || true
  wait "$profiled" || true
' profile "$scratch" "$service_program" "$run_seconds"

# Functions of the program itself with instructions of their own, the
# busiest first. Callgrind names a function once in full and later by its
# number; a recursive call's copy carries a "'N" suffix.
python3 - "$scratch/profile" "$(basename "$service_program")" > "$output" <<'EOF'
import collections, re, sys

objects, functions = {}, {}
current_object = current_function = None
owner = {}
cost = collections.Counter()
after_call = False
for line in open(sys.argv[1], errors="replace"):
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
            current_function = name
            owner[name] = current_object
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
            cost[current_function] += int(fields[1])

seen = set()
for function, instructions in cost.most_common():
    if instructions <= 0 or not (owner.get(function) or "").endswith("/" + sys.argv[2]):
        continue
    name = re.sub(r"'\d+$", "", function)
    # Code callgrind cannot name ("0x...", "(below main)") has no symbol to place.
    if name.startswith("0x") or " " in name:
        continue
    if name not in seen:
        seen.add(name)
        print(name)
EOF
echo "wrote $(wc -l < "$output") function names to $output"
