#!/usr/bin/env bash
# build_output_test.sh QUIET_BUILD: runs the build wrapper of `make run` over
# fake builds and checks what it shows and how it ends.
set -u
script=$1
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# expect NAME ACTUAL EXPECTED
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf '  expected: %s\n  actual:   %s\n' "$3" "$2" >&2
  fi
}

# A build that succeeds: its progress as percentages, a line every 10 %
# when the output is not a terminal, nothing of its own lines.
cat >"$work/good.sh" <<'BUILD'
echo "-- Configuring done"
for p in 5 12 25 25 38 50 63 75 88 100; do
  printf '[%3d%%] Building CXX object Core/x%d.cpp.o\n' "$p" "$p"
done
echo "Linking CXX executable bin/BrenmoorService"
BUILD
out=$(bash "$script" "$work/good.log" bash "$work/good.sh" 2>"$work/good.err")
status=$?
expect "a good build ends with 0" "$status" "0"
expect "a good build shows its progress" "$out" "$(printf 'Building: 5 %%\nBuilding: 12 %%\nBuilding: 25 %%\nBuilding: 38 %%\nBuilding: 50 %%\nBuilding: 63 %%\nBuilding: 75 %%\nBuilding: 88 %%\nBuilding: 100 %%')"
expect "a good build says nothing on standard error" "$(cat "$work/good.err")" ""
expect "a good build keeps its whole output" "$(wc -l <"$work/good.log")" "12"

# Ninja's counts are shown as percentages too.
printf '[1/4] Building CXX object a.o\n[2/4] Building CXX object b.o\n[4/4] Linking CXX executable c\n' >"$work/ninja.txt"
out=$(bash "$script" "$work/ninja.log" cat "$work/ninja.txt" 2>/dev/null)
expect "ninja's counts" "$out" "$(printf 'Building: 25 %%\nBuilding: 50 %%\nBuilding: 100 %%')"

# A tree already built: make only checks its targets, which is said as
# checking, and that nothing needed compiling.
cat >"$work/built.sh" <<'BUILD'
for p in 3 20 47 81 100; do
  printf '[%3d%%] Built target t%d\n' "$p" "$p"
done
BUILD
out=$(bash "$script" "$work/built.log" bash "$work/built.sh" 2>/dev/null)
expect "a built tree is checked, not built" "$out" "$(printf '%s\n' "Checking: 3 %" "Checking: 20 %" "Checking: 47 %" \
  "Checking: 81 %" "Checking: 100 %" "Nothing to compile: the build is up to date.")"

# A tree where one file changed: checking until it compiles, building after.
cat >"$work/one.sh" <<'BUILD'
echo "[  5%] Built target a"
echo "[ 40%] Built target b"
echo "[ 41%] Building CXX object Core/c.cpp.o"
echo "[ 60%] Linking CXX executable bin/c"
echo "[100%] Built target c"
BUILD
out=$(bash "$script" "$work/one.log" bash "$work/one.sh" 2>/dev/null)
expect "checking until a step compiles" "$out" "$(printf '%s\n' "Checking: 5 %" "Checking: 40 %" "Building: 41 %" \
  "Building: 60 %" "Building: 100 %")"

# A build that fails: the error and the lines after it, none of the include
# trace through <system_error> before it, and the build's status.
cat >"$work/bad.sh" <<'BUILD'
echo "[ 40%] Building CXX object Core/a.cpp.o"
echo "In file included from /usr/include/c++/12/system_error:39,"
echo "                 from /usr/include/c++/12/bits/ios_base.h:46,"
echo "                 from Core/a.cpp:3:"
echo "Core/a.cpp:10:5: error: 'x' was not declared in this scope"
echo "   10 |     x = 1;"
echo "      |     ^"
echo "make[2]: *** [Core/CMakeFiles/a.dir/build.make:76: Core/a.cpp.o] Error 1"
exit 2
BUILD
out=$(bash "$script" "$work/bad.log" bash "$work/bad.sh" 2>"$work/bad.err")
status=$?
expect "a failed build ends with its status" "$status" "2"
expect "a failed build shows its progress" "$out" "Building: 40 %"
expect "a failed build shows its error only" "$(cat "$work/bad.err")" "$(printf '%s\n' \
  "The build failed; its errors (the whole output: $work/bad.log):" \
  "Core/a.cpp:10:5: error: 'x' was not declared in this scope" \
  "   10 |     x = 1;" \
  "      |     ^" \
  "make[2]: *** [Core/CMakeFiles/a.dir/build.make:76: Core/a.cpp.o] Error 1")"

# A build interrupted (Ctrl+C reaches every process of the terminal's
# group): said as such, no error lines, status 130. SIGINT back at its
# default, as on a terminal, whoever started this test in the background.
cat >"$work/interrupted.sh" <<'BUILD'
echo "[ 10%] Building CXX object Core/a.cpp.o"
echo "In file included from /usr/include/c++/12/system_error:39,"
kill -INT 0
sleep 5
BUILD
setsid -w env --default-signal=INT bash "$script" "$work/int.log" bash "$work/interrupted.sh" >"$work/int.out" 2>"$work/int.err"
status=$?
expect "an interrupted build ends with 130" "$status" "130"
expect "an interrupted build says so" "$(cat "$work/int.err")" "$(printf '%s\n' \
  "The build was interrupted (Ctrl+C); what it had built is kept, and the next run goes on from there." \
  "Its output so far: $work/int.log")"

# Progress is shown as the build prints it, not when the build ends: the
# fake build prints a step and then waits until that step has been shown
# (at most 30 s, after which it goes on and the check fails).
mkfifo "$work/release"
cat >"$work/slow.sh" <<BUILD
echo "[ 10%] Building CXX object Core/a.cpp.o"
read -t 30 line <"$work/release"
echo "[ 20%] Building CXX object Core/b.cpp.o"
BUILD
bash "$script" "$work/slow.log" bash "$work/slow.sh" >"$work/slow.out" 2>&1 &
wrapper=$!
shown_early=0
for _ in $(seq 300); do
  if grep -q "Building: 10 %" "$work/slow.out"; then shown_early=1; break; fi
  read -t 0.1 <> <(:) || true
done
echo go >"$work/release"
wait "$wrapper"
expect "progress is shown while the build runs" "$shown_early" "1"
expect "the whole progress of the slow build" "$(cat "$work/slow.out")" "$(printf 'Building: 10 %%\nBuilding: 20 %%')"

# On a terminal the progress line is rewritten in place; an interruption
# ends it before saying so, on a line of its own.
cat >"$work/tty_interrupted.sh" <<BUILD
echo "[ 42%] Building CXX object Core/a.cpp.o"
# Once the step is shown, as a Ctrl+C would find it.
until grep -q "Building:" "$work/tty.out"; do :; done
kill -INT 0
sleep 5
BUILD
setsid -w env --default-signal=INT script -qec "bash '$script' '$work/tty.log' bash '$work/tty_interrupted.sh'" /dev/null \
  </dev/null >"$work/tty.out" 2>&1
expect "an interrupted build on a terminal ends its progress line first" \
  "$(tr -d '\r' <"$work/tty.out" | grep -v '^$' | head -n 2)" \
  "$(printf '%s\n' "Building:  42 %" \
    "The build was interrupted (Ctrl+C); what it had built is kept, and the next run goes on from there.")"

finish "build output"
