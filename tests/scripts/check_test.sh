#!/usr/bin/env bash
# scripts/check over small fixture trees: each planted include that breaks a
# rule is refused with the rule's line, and the same include where it is
# allowed passes.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check_tree NAME EXPECTED_STATUS EXPECTED_LINE FILE=INCLUDE...: a fresh git
# work tree holding one file per FILE=INCLUDE pair, checked.
check_tree() {
  local name=$1 expected=$2 line=$3
  shift 3
  local tree="$work/$name"
  mkdir -p "$tree" && git -C "$tree" init -q
  for pair in "$@"; do
    mkdir -p "$tree/$(dirname "${pair%%=*}")"
    printf '#include "%s"\n' "${pair#*=}" >"$tree/${pair%%=*}"
  done
  local output status
  output=$("$check" "$tree" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || { [ -n "$line" ] && ! grep -qF "$line" <<<"$output"; }; then
    echo "FAIL $name: status $status (expected $expected)"
    echo "$output" | sed 's/^/  /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

refused="check: src/backend/middleware.* includes the API client"
check_tree middleware-source-includes-the-api-client 1 "$refused" \
  src/backend/middleware.cpp=backend/api_client.h
check_tree middleware-header-includes-the-api-client 1 "$refused" \
  src/backend/middleware.h=backend/api_client.h
check_tree the-api-client-from-elsewhere 0 "" \
  src/backend/http_plugin.cpp=backend/api_client.h src/app/setup.cpp=backend/api_client.h \
  tests/backend/api_client_test.cpp=backend/api_client.h src/backend/middleware.cpp=backend/app_headers.h

exit $((failures > 0))
