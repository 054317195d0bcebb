#!/usr/bin/env bash
# Large imports whose commits fail half way, while stored sends and a WebSocket recording write
# beside them, then SIGKILL and a start again. The copy runs under a file size limit of 48 MB
# (SIGXFSZ ignored) that its log reaches only inside an import of 3,000 requests of 10 KB, which
# spills pages into the log, then fails to write and rolls back; three loops of small sends
# and a server pushing WebSocket messages commit in between. After the restart the store must
# pass `PRAGMA integrity_check`, hold nothing of the imports, every send whose reply came back
# before the kill, and every WebSocket message a reader saw stored before it, without a gap.
# Usage: bench/import_fail_kill_check.sh [IMPORTS, default 3]. Needs `build/` (the program,
# build/bench/quib_send_bench and quib_ws_bench), prlimit, python3, sqlite3 and jq. Exits 0 when
# every check holds.
set -euo pipefail
set -m  # each loop a process group of its own, killed whole
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
send_bench=${QUIB_SEND_BENCH:-build/bench/quib_send_bench}
ws_bench=${QUIB_WS_BENCH:-build/bench/quib_ws_bench}
imports=${1:-3}
limit=$((48 << 20))
work=$(mktemp -d)
app="" servers=() loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill -9 -- "-$pid" 2>/dev/null || true; done
  [ -n "$app" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
  for pid in "${servers[@]}"; do kill -9 "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }; done
  rm -rf "$work"
}
trap cleanup EXIT
source bench/kill_check_copy.sh

serve "$send_bench" "$work/http_port"
servers+=($!)
serve "$ws_bench" "$work/ws_port"
servers+=($!)
base="http://127.0.0.1:$(head -1 "$work/http_port")"
# Ignored here, ignored in the copy: a write past the limit fails instead of killing it.
trap '' XFSZ
start_copy || exit 1
prlimit --pid "$app" --fsize="$limit"
call() { "$program" call "$@" 2>/dev/null; }
call models_upsert '{"model":{"model":"workspace","id":"wk_kill","name":"Kill"}}' >/dev/null
call models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"ws_kill\",\"workspaceId\":\"wk_kill\",\"url\":\"ws://127.0.0.1:$(head -1 "$work/ws_port")/\",\"message\":\"push 40000\"}}" >/dev/null

python3 - "$work/import.json" <<'EOF'
import json, sys
requests = [{"model": "http_request", "id": f"rq_importfail{i}", "workspaceId": "wk_importfail",
             "name": f"imported {i}", "description": "i" * 10000} for i in range(3000)]
plan = {"importer": "kill check", "destination": {"type": "new_workspace"}, "warnings": [], "sourceKeys": {},
        "resources": {"workspaces": [{"model": "workspace", "id": "wk_importfail", "name": "Import"}],
                      "httpRequests": requests}}
with open(sys.argv[1], "w") as f:
    json.dump({"plan": plan}, f)
EOF

: >"$work/replied"
for loop in 1 2 3; do send_loop "$loop" /small & loops+=($!); done
ws_connection=$(call cmd_ws_connect '{"requestId":"ws_kill"}' | jq -r .id)
call cmd_ws_send "{\"connectionId\":\"$ws_connection\"}" >/dev/null
refused=0
for _ in $(seq "$imports"); do
  if "$program" call cmd_commit_import "@$work/import.json" >/dev/null 2>"$work/import.err"; then
    echo "an import was committed: the limit did not stop it" >&2
  else
    refused=$((refused + 1))
  fi
done
echo "imports refused: $refused of $imports ($(head -c 200 "$work/import.err"))"
pushed() {  # database: the pushed messages stored and the last one's number, or -1
  sqlite3 "$1" "SELECT COUNT(*) || ' ' || COALESCE(MAX(CAST(substr(CAST(message AS TEXT), 8) AS INTEGER)), -1)
    FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %'"
}
seen=$(pushed "$db")
kill_copy_and_loops

restart_once
q() { sqlite3 "$db" "$1"; }
stored=$(pushed "$db")
echo "sends replied before the kill: $(grep -c . "$work/replied" || true); WebSocket messages seen stored: ${seen% *}, after the restart: ${stored% *}"
check "imports refused" "$refused" "$imports"
check "integrity_check" "$(q 'PRAGMA integrity_check')" ok
check "records of the failed imports" \
  "$(q "SELECT (SELECT COUNT(*) FROM http_requests WHERE workspace_id = 'wk_importfail') + (SELECT COUNT(*) FROM workspaces WHERE id = 'wk_importfail')")" 0
check_replied_sends
check "WebSocket messages seen stored still there" "$([ "${stored% *}" -ge "${seen% *}" ] && echo yes || echo no)" yes
check "WebSocket messages stored without a gap" "$((${stored#* } + 1))" "${stored% *}"
exit "$failed"
