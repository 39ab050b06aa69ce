# Sourced by the make run checks: a work folder removed at the end, and
# failures counted so that every check runs and all that failed are said.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $1" >&2
  failures=$((failures + 1))
}

# finish WHAT: ends the script, failing if any check did.
finish() {
  if [ "$failures" -ne 0 ]; then
    exit 1
  fi
  echo "all $1 checks passed"
}
