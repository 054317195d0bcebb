#!/usr/bin/env bash
# A running copy killed with SIGKILL in the middle of a loop of stored sends (small ones and
# 100 MB bodies, five loops at once), then started again: the store must pass
# `PRAGMA integrity_check`, every response must be closed (the start-up maintenance closes the
# ones the kill interrupted, saying so), and every send whose reply came back before the kill
# must be there with its timeline and its journal rows.
# Usage: bench/send_kill_check.sh [SECONDS before the kill, default 4]. Needs `build/` (the
# program and build/bench/quib_send_bench), sqlite3 and jq. Exits 0 when every check holds.
set -euo pipefail
set -m  # each loop a process group of its own, killed whole
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
bench=${QUIB_SEND_BENCH:-build/bench/quib_send_bench}
seconds=${1:-4}
work=$(mktemp -d)
app="" server="" loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A stopped process's status is its signal: it must not become the script's own.
  [ -n "$app" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
  [ -n "$server" ] && kill "$server" 2>/dev/null && { wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
source bench/kill_check_copy.sh

serve "$bench" "$work/port"
server=$!
base="http://127.0.0.1:$(cat "$work/port")"
start_copy || exit 1
call() { "$program" call "$@" 2>/dev/null; }
call models_upsert '{"model":{"model":"workspace","id":"wk_kill","name":"Kill"}}' >/dev/null

: >"$work/replied"
for loop in 1 2 3; do send_loop "$loop" /small & loops+=($!); done
for loop in 4 5; do send_loop "$loop" /bytes/100000000 & loops+=($!); done
sleep "$seconds"
kill_copy_and_loops
# Read from a copy, so that the restart finds the log as the kill left it.
mkdir "$work/copy"
cp "$db" "$db-wal" "$work/copy/" 2>/dev/null || cp "$db" "$work/copy/"
open_before=$(sqlite3 "$work/copy/db.sqlite" "SELECT COUNT(*) FROM http_responses WHERE state <> 'closed'")

restart_once
replied=$(grep -c . "$work/replied" || true)
echo "sends replied before the kill: $replied; responses left open by it: $open_before"
check "integrity_check" "$(sqlite3 "$db" 'PRAGMA integrity_check')" ok
check "responses not closed after the restart" "$(sqlite3 "$db" "SELECT COUNT(*) FROM http_responses WHERE state <> 'closed'")" 0
check "responses the restart closed as interrupted" \
  "$(sqlite3 "$db" "SELECT COUNT(*) FROM http_responses WHERE error LIKE '%The response was interrupted%'")" "$open_before"
check_replied_sends
check "timeline rows each with a journal row" \
  "$(sqlite3 "$db" "SELECT COUNT(*) FROM http_response_events e WHERE NOT EXISTS (SELECT 1 FROM model_changes c WHERE c.model_id = e.id)")" 0
exit "$failed"
