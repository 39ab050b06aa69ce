#!/usr/bin/env bash
# make_run_test.sh SOURCE_DIR: runs the project's `make run` over a fake
# CMake and a fake service, then stops it as Ctrl+C does, and checks what the
# terminal shows: that configuring is said, the build's progress, the
# service's own lines, and no line of make's about an interruption after
# them (the service stopped cleanly).
set -u
source_dir=$1
# Run from `make test`, the outer make's flags must not reach this one.
unset MAKEFLAGS MAKELEVEL MFLAGS
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

mkdir -p "$work/fake" "$work/build/bin"
cat >"$work/fake/cmake" <<'FAKE'
#!/usr/bin/env bash
# Configure prints nothing; a build prints two steps.
if [ "$1" = "--build" ]; then
  echo "[ 50%] Building CXX object Core/a.cpp.o"
  echo "[100%] Linking CXX executable bin/BrenmoorService"
fi
exit 0
FAKE
cat >"$work/build/bin/BrenmoorService" <<'FAKE'
#!/usr/bin/env bash
# The real service takes a while to save before it ends; this one ends only
# once make (its parent) has taken the same Ctrl+C. Ended before that, it
# would meet a race of make's own: make reaps it, then handles the signal,
# waits for a child it no longer has and says "wait: No child processes".
make_took_it() {
  local pending
  pending=$(awk '/^(SigPnd|ShdPnd):/ { print $2 }' "/proc/$PPID/status" 2>/dev/null) || return 0
  for mask in $pending; do
    (( 16#$mask & 2 )) && return 1
  done
  return 0
}
stop() {
  for _ in $(seq 3000); do
    make_took_it && break
    read -t 0.01 <> <(:) || true
  done
  echo "Brenmoor is stopping (saving what it learned)..."
  echo "Brenmoor stopped."
  exit 0
}
trap stop INT
echo "Brenmoor is running (pid $$)."
sleep 60 &
wait
FAKE
chmod +x "$work/fake/cmake" "$work/build/bin/BrenmoorService"

# make in a process group of its own, as a terminal's foreground job is;
# `deps` is taken as done, so nothing is installed.
setsid env --default-signal=INT PATH="$work/fake:$PATH" \
  make --no-print-directory -C "$source_dir" -o deps run BUILD_DIR="$work/build" JOBS=1 >"$work/out" 2>&1 &
make_pid=$!
running=0
for _ in $(seq 600); do
  if grep -q "Brenmoor is running" "$work/out"; then running=1; break; fi
  read -t 0.1 <> <(:) || true
done
[ "$running" = 1 ] || fail "the service runs (output: $(cat "$work/out"))"
# Ctrl+C reaches every process of the terminal's foreground group.
kill -INT -- "-$make_pid"
wait "$make_pid"

expected=$(printf '%s\n' \
  "Configuring the build in $work/build/ (the first time takes a minute or two)..." \
  "Building into $work/build/ with 1 jobs (the first build takes a while; see README.md)." \
  "Building: 50 %" "Building: 100 %")
actual=$(head -n 4 "$work/out")
[ "$actual" = "$expected" ] || fail "configure and build are said as they happen
  expected: $expected
  actual:   $actual"
tail_lines=$(tail -n 2 "$work/out")
[ "$tail_lines" = "$(printf '%s\n' "Brenmoor is stopping (saving what it learned)..." "Brenmoor stopped.")" ] ||
  fail "the service's stop lines end the output (output: $(cat "$work/out"))"
if grep -q "^make: \*\*\*" "$work/out"; then fail "make reports no interruption: $(grep '^make: ' "$work/out")"; fi

finish "make run"
