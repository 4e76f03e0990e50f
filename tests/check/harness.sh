# What the script tests share, sourced after `set -uo pipefail`: a temporary
# folder `$tmp`, removed at exit together with the process whose pid is in
# `$background` (the test sets it while something of its own runs in the
# background), and `fail`, which counts failures for `finish`.
tmp=$(mktemp -d)
background=''
cleanup() {
  if [ -n "$background" ]; then kill "$background" 2>/dev/null; wait "$background" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Ends the test: says so when every case passed, and fails otherwise.
finish() {
  [ "$failures" -eq 0 ] && echo "$1: all cases pass"
  [ "$failures" -eq 0 ]
}
