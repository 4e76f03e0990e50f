#!/usr/bin/env bash
# scripts/terminal-filter, what scripts/run shows on the terminal: which lines
# pass, how repeats fold, and that a line shows while the program still runs.
#   tests/check/terminal_filter_test.sh <source folder>
set -uo pipefail
repo=${1:?usage: terminal_filter_test.sh <source folder>}
filter="$repo/scripts/terminal-filter"
. "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

input=$(cat <<'LINES'
[2026-12-28][02:44:31][recording::manager][TRACE] Received PCM chunk
[2026-12-28][02:44:31][auth][INFO] set_tokens: disable_keyring=false
[2026-12-28][02:44:31][recording::power][WARN] no sleep notices
[2026-12-28][02:44:32][detection::meeting_detector][WARN] snapshot failed
[2026-12-28][02:44:33][detection::meeting_detector][WARN] snapshot failed
[2026-12-28][02:44:33][recording::manager][DEBUG] between the repeats
[2026-12-28][02:44:34][detection::meeting_detector][WARN] snapshot failed
[2026-12-28][02:44:35][auth][ERROR] Failed to store tokens in keyring
[2026-12-28][02:44:36][detection::meeting_detector][WARN] snapshot failed
[2026-12-28][02:44:40][recording::recorder][INFO] [Recorder] capture started: mic=1 system=1
[2026-12-28][02:45:40][recording::manager][INFO] stop_recording → Stopped
[aac @ 0x55d0] Qavg: nan
text the WARN word alone does not pass
LINES
)
expected=$(cat <<LINES
[2026-12-28][02:44:31][recording::power][WARN] no sleep notices
[2026-12-28][02:44:32][detection::meeting_detector][WARN] snapshot failed
run: the line above repeats; its repeats are in $tmp/program.log
[2026-12-28][02:44:35][auth][ERROR] Failed to store tokens in keyring
[2026-12-28][02:44:36][detection::meeting_detector][WARN] snapshot failed
[2026-12-28][02:44:40][recording::recorder][INFO] [Recorder] capture started: mic=1 system=1
[2026-12-28][02:45:40][recording::manager][INFO] stop_recording → Stopped
LINES
)
got=$(printf '%s' "$input" | "$filter" "$tmp/program.log")
[ "$got" = "$expected" ] || fail "the terminal's lines; expected:
$expected
got:
$got"

# The program keeps running after its warning: the line must reach the
# terminal while the input is still open, not when the program ends.
mkfifo "$tmp/in"
"$filter" "$tmp/program.log" <"$tmp/in" >"$tmp/out" &
filter_pid=$!
(echo '[2026-12-28][02:44:31][x][WARN] shown at once'; exec sleep 600) >"$tmp/in" &
background=$!
for _ in $(seq 100); do
  grep -q 'shown at once' "$tmp/out" && break
  sleep 0.1
done
grep -q 'shown at once' "$tmp/out" || fail "a warning did not show within 10 s while the program ran"
kill "$background" 2>/dev/null; wait "$background" 2>/dev/null; background=''
wait "$filter_pid"

finish "terminal filter"
