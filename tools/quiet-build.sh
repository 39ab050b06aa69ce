#!/usr/bin/env bash
# quiet-build.sh LOG COMMAND...
#
# Runs a build command with its whole output kept in LOG and shows only its
# progress, as one percentage line (rewritten in place on a terminal, a line
# every 10 % otherwise). When the build fails it shows the compiler's and
# the linker's error lines with the few lines after each (the offending
# code), not the include traces around them; when it is interrupted (Ctrl+C)
# it says so. Exits with the build's status, 130 after an interruption.
set -u

log=$1
shift

interrupted=0
trap 'interrupted=1' INT TERM

terminal=0
[ -t 1 ] && terminal=1

: >"$log"
set -o pipefail
"$@" 2>&1 | tee -a "$log" | awk -v terminal="$terminal" '
  function show(percent) {
    if (percent <= shown) return
    shown = percent
    if (terminal) {
      printf "\rBuilding: %3d %%", percent
    } else if (percent >= next_line) {
      printf "Building: %d %%\n", percent
      next_line = percent - percent % 10 + 10
    }
    fflush()
  }
  BEGIN { shown = -1; next_line = 0 }
  # Makefiles: "[ 45%] Building CXX object ..."
  match($0, /^\[ *[0-9]+%\]/) {
    text = substr($0, RSTART + 1, RLENGTH - 2)
    gsub(/[ %]/, "", text)
    show(text + 0)
    next
  }
  # Ninja: "[123/456] Building CXX object ..."
  match($0, /^\[[0-9]+\/[0-9]+\]/) {
    split(substr($0, RSTART + 1, RLENGTH - 2), count, "/")
    if (count[2] > 0) show(int(count[1] * 100 / count[2]))
  }
  END { if (terminal && shown >= 0) printf "\n" }
'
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
