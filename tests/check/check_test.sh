#!/usr/bin/env bash
# scripts/check against planted files: each case writes one file into an empty
# temporary tree and runs the check over it with --root; a refusal must name
# the planted file. Then the real tree must pass.
#   tests/check/check_test.sh <source folder>
set -uo pipefail
repo=${1:?usage: check_test.sh <source folder>}
check="$repo/scripts/check"

# expected outcome | planted file | its one line
cases=(
  'fail|src/core/planted.cpp|#include "platform/linux/registry.h"'
  'pass|src/app/planted.cpp|#include "platform/linux/registry.h"'
  'pass|tests/core/planted_test.cpp|#include "platform/linux/registry.h"'
  'pass|tools/records/planted.cpp|#include "platform/sim/registry.h"'
  'pass|src/app/planted.h|#include "platform/linux/registry.h"'
  'fail|src/platform/planted.h|#include "platform/sim/registry.h"'
  'fail|src/platform/sim/planted.cpp|#include "platform/linux/registry.h"'
  'fail|src/host/planted.cpp|#include "host/headless/headless_backend.h"'
  'pass|src/platform/linux/planted.cpp|#include "platform/linux/detail/spawn.h"'
  'fail|src/app/planted.cpp|#include "platform/linux/detail/spawn.h"'
  'fail|tests/platform/planted_test.cpp|#include "platform/linux/detail/dbus_bus.h"'
  'fail|src/platform/linux/planted.h|#include <unistd.h>'
  'pass|src/platform/linux/detail/planted.h|#include <unistd.h>'
  'fail|src/core/planted.cpp|#include <unistd.h>'
  'fail|src/core/planted.cpp|#include <regex>'
  'fail|src/core/planted.cpp|auto now = std::chrono::steady_clock::now();'
  'fail|src/platform/planted.cpp|#include "host/app_host.h"'
  'fail|src/backend/middleware.cpp|#include "backend/api_client.h"'
  'fail|src/backend/middleware.h|#include "backend/api_client.h"'
  'pass|src/backend/http_plugin.cpp|#include "backend/api_client.h"'
  'pass|src/app/setup.cpp|#include "backend/api_client.h"'
  'pass|tests/backend/api_client_test.cpp|#include "backend/api_client.h"'
  'fail|src/audio/planted.cpp|#include "backend/api_client.h"'
  'fail|src/audio/planted.h|#include "backend/auth_manager.h"'
  'pass|src/app/wire/planted.cpp|#include "backend/api_client.h"'
  'pass|tests/audio/planted_test.cpp|#include "backend/api_client.h"'
  'pass|src/app/planted.cpp|#include "app/wire/wire.h"'
  'pass|src/app/wire/planted.cpp|#include "app/wire/wire.h"'
  'fail|tests/app/planted_test.cpp|#include "app/wire/wire.h"'
  'fail|tools/records/planted.cpp|#include "app/wire/wire.h"'
  'fail|ui/src/pages/Planted.tsx|<div dangerouslySetInnerHTML={{ __html: title }} />'
  'fail|ui/src/lib/planted.ts|node.innerHTML = text;'
  'fail|ui/src/lib/planted.ts|node.outerHTML = text;'
  'fail|ui/src/lib/planted.ts|node.insertAdjacentHTML("beforeend", text);'
  'fail|ui/src/lib/planted.ts|document.write(text);'
  'pass|ui/src/lib/planted.ts|node.textContent = text;'
  'pass|ui/e2e/planted.test.ts|await page.evaluate(() => document.body.innerHTML);'
)

failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >"$tree/$file"
  output=$("$check" --root "$tree" 2>&1)
  result=$?
  if [ "$expected" = pass ] && [ $result -ne 0 ]; then
    echo "FAIL: $file with '$line' was refused:"
    echo "$output"
    failures=$((failures + 1))
  elif [ "$expected" = fail ] && { [ $result -eq 0 ] || ! grep -q -F "$file:1:" <<<"$output"; }; then
    echo "FAIL: $file with '$line' was not refused (status $result):"
    echo "$output"
    failures=$((failures + 1))
  fi
done

if ! output=$("$check" 2>&1); then
  echo "FAIL: the tree does not pass:"
  echo "$output"
  failures=$((failures + 1))
fi

echo "$((${#cases[@]} + 1 - failures)) of $((${#cases[@]} + 1)) cases as expected"
[ $failures -eq 0 ]
