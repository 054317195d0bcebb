#!/usr/bin/env bash
# Large writes that fail half way, while stored sends and a WebSocket recording write beside them,
# then SIGKILL and a start again. The copy runs under a file size limit of 48 MB (SIGXFSZ
# ignored) that its log reaches only inside an import of 3,000 requests of 10 KB, which spills
# pages into the log, then fails to write and rolls back; before the imports (and the limit),
# sync applies of 3,000 records of 3 KB spill too and then fail on their last operation, a copy
# of another (a sync state's unique key), and roll back. Three loops of small sends and a server pushing WebSocket
# messages commit in between. After the restart the store must pass `PRAGMA integrity_check`,
# hold nothing of the imports nor of the applies, every send whose reply came back before the
# kill, and every WebSocket message a reader saw stored before it, without a gap.
# Usage: bench/import_fail_kill_check.sh [ROUNDS of applies and of imports, default 3]. Needs
# `build/` (the program, build/bench/quib_send_bench and quib_ws_bench), prlimit, python3,
# sqlite3 and jq. Exits 0 when every check holds.
set -euo pipefail
set -m  # each loop a process group of its own, killed whole
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
send_bench=${QUIB_SEND_BENCH:-build/bench/quib_send_bench}
ws_bench=${QUIB_WS_BENCH:-build/bench/quib_ws_bench}
rounds=${1:-3}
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
call() { "$program" call "$@" 2>/dev/null; }
call models_upsert '{"model":{"model":"workspace","id":"wk_kill","name":"Kill"}}' >/dev/null
call models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"ws_kill\",\"workspaceId\":\"wk_kill\",\"url\":\"ws://127.0.0.1:$(head -1 "$work/ws_port")/\",\"message\":\"push 100000\"}}" >/dev/null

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
mkdir "$work/sync"
python3 - "$work/sync" <<'EOF'
import json, sys
with open(f"{sys.argv[1]}/quib.wk_syncfail.json", "w") as f:
    json.dump({"model": "workspace", "id": "wk_syncfail", "name": "Sync"}, f)
for i in range(3000):
    with open(f"{sys.argv[1]}/quib.rq_syncfail{i}.json", "w") as f:
        json.dump({"model": "http_request", "id": f"rq_syncfail{i}", "workspaceId": "wk_syncfail",
                   "name": f"synced {i}", "description": "s" * 3000}, f)
EOF
call cmd_sync_calculate_fs "{\"dir\":\"$work/sync\"}" >"$work/ops.json"
jq --arg dir "$work/sync" '{workspaceId: "wk_syncfail", syncDir: $dir, syncOps: (. + [.[-1]])}' "$work/ops.json" \
  >"$work/apply.json"

: >"$work/replied"
for loop in 1 2 3; do send_loop "$loop" /small & loops+=($!); done
ws_connection=$(call cmd_ws_connect '{"requestId":"ws_kill"}' | jq -r .id)
call cmd_ws_send "{\"connectionId\":\"$ws_connection\"}" >/dev/null
# The applies first, with no limit: their log stays short of it only while nothing else grew it.
refused=0 apply_refused=0
for _ in $(seq "$rounds"); do
  "$program" call cmd_sync_apply "@$work/apply.json" >/dev/null 2>"$work/apply.err" || apply_refused=$((apply_refused + 1))
done
prlimit --pid "$app" --fsize="$limit"
for _ in $(seq "$rounds"); do
  "$program" call cmd_commit_import "@$work/import.json" >/dev/null 2>"$work/import.err" || refused=$((refused + 1))
done
echo "refused: $refused imports ($(head -c 100 "$work/import.err")), $apply_refused applies ($(head -c 100 "$work/apply.err"))"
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
check "imports refused" "$refused" "$rounds"
check "applies refused" "$apply_refused" "$rounds"
check "integrity_check" "$(q 'PRAGMA integrity_check')" ok
check "records of the failed imports and applies" \
  "$(q "SELECT (SELECT COUNT(*) FROM http_requests WHERE workspace_id IN ('wk_importfail', 'wk_syncfail')) +
    (SELECT COUNT(*) FROM workspaces WHERE id IN ('wk_importfail', 'wk_syncfail')) + (SELECT COUNT(*) FROM sync_states)")" 0
check_replied_sends
check "WebSocket messages seen stored still there" "$([ "${stored% *}" -ge "${seen% *}" ] && echo yes || echo no)" yes
check "WebSocket messages stored without a gap" "$((${stored#* } + 1))" "${stored% *}"
exit "$failed"
