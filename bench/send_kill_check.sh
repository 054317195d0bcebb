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

"$bench" serve >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
start_copy || exit 1
call() { "$program" call "$@" 2>/dev/null; }
call models_upsert '{"model":{"model":"workspace","id":"wk_kill","name":"Kill"}}' >/dev/null

# Each loop sends its own requests, a new one every 15 sends, so that no reply is pruned from the
# history (20 a request) and every one can be looked for afterwards.
send_loop() {
  local loop=$1 path=$2 n=0 request response
  while true; do
    request="rq_kill${loop}x$((n / 15))"
    call models_upsert "{\"model\":{\"model\":\"http_request\",\"id\":\"$request\",\"workspaceId\":\"wk_kill\",\"method\":\"GET\",\"url\":\"$base$path\"}}" >/dev/null || return 0
    response=$(call cmd_send_http_request "{\"requestId\":\"$request\"}") || return 0
    echo "$response" | jq -r 'select(.state == "closed" and .error == null) | .id' >>"$work/replied"
    n=$((n + 1))
  done
}
: >"$work/replied"
for loop in 1 2 3; do send_loop "$loop" /small & loops+=($!); done
for loop in 4 5; do send_loop "$loop" /bytes/100000000 & loops+=($!); done
sleep "$seconds"
# The loops are stopped first, each with the call it has in flight (a job is its own process
# group), so that no call finds the copy gone and runs in-process instead, nor hangs up and so
# cancels its send before the copy dies mid-send; then the copy is killed, then the loops.
for pid in "${loops[@]}"; do kill -STOP -- "-$pid" 2>/dev/null || true; done
kill -9 "$app"
for pid in "${loops[@]}"; do kill -9 -- "-$pid" 2>/dev/null || true; done
wait "$app" 2>/dev/null || true
app=""
for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
loops=()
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
ids=$(sed "s/.*/'&'/" "$work/replied" | paste -sd, -)
check "replied sends found" "$(sqlite3 "$db" "SELECT COUNT(*) FROM http_responses WHERE id IN (${ids:-''})")" "$replied"
check "replied sends with their timeline" \
  "$(sqlite3 "$db" "SELECT COUNT(DISTINCT response_id) FROM http_response_events WHERE response_id IN (${ids:-''})")" "$replied"
check "replied sends' closing journal rows" \
  "$(sqlite3 "$db" "SELECT COUNT(DISTINCT model_id) FROM model_changes WHERE model = 'http_response' AND model_id IN (${ids:-''}) AND json_extract(payload, '\$.model.state') = 'closed'")" "$replied"
check "timeline rows each with a journal row" \
  "$(sqlite3 "$db" "SELECT COUNT(*) FROM http_response_events e WHERE NOT EXISTS (SELECT 1 FROM model_changes c WHERE c.model_id = e.id)")" 0
exit "$failed"
