#!/usr/bin/env bash
# scripts/sign-in hands the link over only where a program holds its
# single-instance lock in the runtime folder scripts/run uses; elsewhere it
# refuses, since the program it starts would not hand over but run on its own.
# A stub stands in for the program and curl for the local service.
#   tests/check/sign_in_test.sh <source folder>
set -uo pipefail
repo=${1:?usage: sign_in_test.sh <source folder>}
. "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

root=$tmp/tree
mkdir -p "$root/scripts" "$root/build/main/src/app" "$root/build/run/tls" "$tmp/bin" "$tmp/home/run"
cp "$repo/scripts/sign-in" "$root/scripts/"
echo '{}' >"$root/build/run/override.json"
: >"$root/build/run/tls/ca.pem"
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$tmp/started" >"$root/build/main/src/app/tolvex-desktop"
printf '#!/bin/sh\nprintf "tolvex://auth/callback?code=1"\n' >"$tmp/bin/curl"
chmod +x "$root/build/main/src/app/tolvex-desktop" "$tmp/bin/curl"
sign_in() {
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$tmp/bin:$PATH" TOLVEX_HOME="$tmp/home" \
    "$root/scripts/sign-in" 'https://127.0.0.1:1/analytics/signin?ssid=1' >"$tmp/out" 2>&1
}

# No program runs there (no lock file, then a lock file nobody holds).
for state in 'no lock file' 'a free lock'; do
  [ "$state" = 'a free lock' ] && : >"$tmp/home/run/single-instance.lock"
  sign_in && fail "$state: the sign-in succeeded"
  grep -q 'no program runs in' "$tmp/out" || fail "$state: no clear error: $(cat "$tmp/out")"
  [ -e "$tmp/started" ] && fail "$state: a program was started: $(cat "$tmp/started")"
done

# A program holds the lock: the link is handed to it.
(exec 9>"$tmp/home/run/single-instance.lock"; flock 9; exec sleep 600) &
background=$!
for _ in $(seq 100); do
  flock -n "$tmp/home/run/single-instance.lock" true 2>/dev/null || break
  sleep 0.1
done
sign_in || fail "held lock: the sign-in failed: $(cat "$tmp/out")"
grep -qx 'tolvex://auth/callback?code=1' "$tmp/started" 2>/dev/null || fail "held lock: the link was not handed over"

finish "sign-in"
