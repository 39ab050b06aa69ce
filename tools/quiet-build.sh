#!/usr/bin/env bash
# quiet-build.sh LOG COMMAND...
#
# Runs a build command with its whole output kept in LOG and shows only its
# progress (called checking until a step compiles or links), as one percentage line (rewritten in place on a terminal, a line
# every 10 % otherwise), each figure as soon as the build prints it. When the
# build fails it shows the compiler's and the linker's error lines with the
# few lines after each (the offending code), not the include traces around
# them; when it is interrupted (Ctrl+C) it says so on a line of its own.
# Exits with the build's status, 130 after an interruption.
set -u

log=$1
shift

interrupted=0
trap 'interrupted=1' INT TERM

terminal=0
[ -t 1 ] && terminal=1

# Reads the build's output line by line as it comes (no awk: Debian's mawk
# reads a pipe a block at a time, so the figures came in bursts, or only at
# the end of a short build) and prints its progress.
show_progress() {
  # The terminal's Ctrl+C reaches this loop too: it reads on until the build
  # has gone, so that it can end its progress line.
  trap '' INT TERM
  local make_step='^\[ *([0-9]+)%\]'   # Makefiles: "[ 45%] Building CXX object ..."
  local ninja_step='^\[([0-9]+)/([0-9]+)\]'  # Ninja: "[123/456] Building CXX object ..."
  # On a tree already built, make only checks each target ("Built target
  # x") for minutes on a busy machine: that is said as checking, and the
  # progress is called building from the first step that compiles or links.
  local compile_step='^\[[^]]*\] (Building|Linking) '
  local shown=-1 next_line=0 percent line label=Checking shown_label=
  while IFS= read -r line; do
    percent=-1
    if [[ $line =~ $make_step ]]; then
      percent=$((10#${BASH_REMATCH[1]}))
    elif [[ $line =~ $ninja_step ]] && ((BASH_REMATCH[2] > 0)); then
      percent=$((10#${BASH_REMATCH[1]} * 100 / 10#${BASH_REMATCH[2]}))
    fi
    [[ $line =~ $compile_step ]] && label=Building
    ((percent >= 0)) || continue
    ((percent > shown)) || [ "$label" != "$shown_label" ] || continue
    if [ "$terminal" = 1 ]; then
      # From checking to building, the checking line is ended first.
      if [ -n "$shown_label" ] && [ "$label" != "$shown_label" ]; then printf '\n'; fi
      printf '\r%s: %3d %%' "$label" "$percent"
    elif ((percent >= next_line)) || [ "$label" != "$shown_label" ]; then
      printf '%s: %d %%\n' "$label" "$percent"
      next_line=$((percent - percent % 10 + 10))
    fi
    shown=$percent
    shown_label=$label
  done
  # The progress line is ended before anything else is said.
  if [ "$terminal" = 1 ] && ((shown >= 0)); then printf '\n'; fi
  if [ "$shown_label" = Checking ]; then echo "Nothing to compile: the build is up to date."; fi
}

: >"$log"
set -o pipefail
"$@" 2>&1 | tee -a "$log" | show_progress
status=$?

if [ "$interrupted" = 1 ]; then
  echo "The build was interrupted (Ctrl+C); what it had built is kept, and the next run goes on from there." >&2
  echo "Its output so far: $log" >&2
  exit 130
fi
if [ "$status" -ne 0 ]; then
  echo "The build failed; its errors (the whole output: $log):" >&2
  # Real errors only: the compiler's "file:line:col: error:" and "fatal
  # error:", the linker's ("ld.lld: error:", "collect2: error:", "undefined
  # reference to") and CMake's. A bare "error" would match every include
  # trace through <system_error>.
  pattern=': (fatal )?error:|undefined reference to|^CMake Error'
  if ! grep -E -A3 -- "$pattern" "$log" >&2; then
    tail -n 30 "$log" >&2
  fi
  exit "$status"
fi
exit 0
