#!/usr/bin/env bash
# A running copy killed with SIGKILL while a WebSocket server pushes messages at it as fast as it
# can and a gRPC server streams replies to a call, then started again: the store must pass
# `PRAGMA integrity_check`, both connections must be closed (the start-up maintenance closes what
# the kill interrupted, saying so), and the events stored must be the first ones sent, in order
# and without a gap, each with its journal row. Events are written in runs of at most 256 a
# transaction; the kill may lose the run being written and what waited behind it (for WebSocket
# the stream's 128 and the message its reader holds, with pings and pongs beside them; for gRPC
# the reader's queue of 256, the 256 taken from it and converted while a run is written, the reply
# it holds, the 32 read ahead, together no more than 20 MiB
# and two replies, and what is in flight between the server's completed writes and the copy: the
# stream's HTTP/2 window, let in twice by its updates, and the sockets' buffers, measured here at
# 3.8-6.6 MB and taken as 12 MiB), never a message before a stored one. Three gRPC calls run, of
# small replies, of 1 KB and of 1 MiB replies; the server prints how many replies of each it
# wrote, so the replies lost are counted and held to that bound, the small and 1 KB ones with a
# margin of 1.5 times (the 1 MiB ones fill the recorder's own budget, which a store slower than
# the server fills by design, so they are held to the bound itself).
# Usage: bench/stream_kill_check.sh [SECONDS before the kill, default 4]. Needs `build/` (the
# program, build/bench/quib_ws_bench and quib_grpc_bench), sqlite3 and jq. Exits 0 when every
# check holds.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
ws_bench=${QUIB_WS_BENCH:-build/bench/quib_ws_bench}
grpc_bench=${QUIB_GRPC_BENCH:-build/bench/quib_grpc_bench}
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
seconds=${1:-4}
work=$(mktemp -d)
app="" ws_server="" grpc_server=""
source bench/kill_check_copy.sh
trap stop_copy_and_servers EXIT

serve_streams "$ws_bench" "$grpc_bench"
start_copy || exit 1
call() { "$program" call "$@"; }
call models_upsert '{"model":{"model":"workspace","id":"wk_kill","name":"Kill"}}' >/dev/null
call models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"ws_kill\",\"workspaceId\":\"wk_kill\",\"url\":\"ws://127.0.0.1:$(head -1 "$work/ws_port")/\",\"message\":\"push 1000000000\"}}" >/dev/null
kilobyte=$(printf 'k%.0s' $(seq 1000))
for request in "gr_kill kill" "gr_kill_1k $kilobyte" "gr_kill_1m @1048576"; do
  set -- $request
  call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"$1\",\"workspaceId\":\"wk_kill\",\"url\":\"127.0.0.1:$(head -1 "$work/grpc_port")\",\"service\":\"quib.test.Echo\",\"method\":\"Count\",\"message\":\"{\\\"text\\\": \\\"$2\\\", \\\"big\\\": 1000000000}\"}}" >/dev/null
done

ws_connection=$(call cmd_ws_connect '{"requestId":"ws_kill"}' | jq -r .id)
call cmd_ws_send "{\"connectionId\":\"$ws_connection\"}" >/dev/null
grpc_connection=$(call cmd_grpc_go "{\"requestId\":\"gr_kill\",\"protoFiles\":[\"$proto\"]}" | jq -r .)
grpc_connection_1k=$(call cmd_grpc_go "{\"requestId\":\"gr_kill_1k\",\"protoFiles\":[\"$proto\"]}" | jq -r .)
grpc_connection_1m=$(call cmd_grpc_go "{\"requestId\":\"gr_kill_1m\",\"protoFiles\":[\"$proto\"]}" | jq -r .)
sleep "$seconds"
kill -9 "$app"
wait "$app" 2>/dev/null || true
app=""
# Both streams end at the server once the copy's connection is gone: its lines say how many
# replies each wrote.
for _ in $(seq 200); do [ "$(grep -c '^wrote' "$work/grpc_port")" -ge 3 ] && break; sleep 0.05; done
mkdir "$work/copy"
cp "$db" "$db-wal" "$work/copy/" 2>/dev/null || cp "$db" "$work/copy/"
sq() { sqlite3 "$work/copy/db.sqlite" "$1"; }
ws_open=$(sq "SELECT state FROM websocket_connections WHERE id = '$ws_connection'")
grpc_open=$(sq "SELECT state FROM grpc_connections WHERE id = '$grpc_connection'")

restart_once
q() { sqlite3 "$db" "$1"; }
# The pushed messages are "pushed N" from 0; the replies carry N as `big` from 0. The event
# type is kept as JSON text.
pushed=$(q "SELECT COUNT(*) FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %'")
pushed_last=$(q "SELECT COALESCE(MAX(CAST(substr(CAST(message AS TEXT), 8) AS INTEGER)), -1) FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %'")
replies=$(q "SELECT COUNT(*) FROM grpc_events WHERE connection_id = '$grpc_connection' AND event_type = '\"server_message\"'")
replies_last=$(q "SELECT COALESCE(MAX(json_extract(content, '\$.big')), -1) FROM grpc_events WHERE connection_id = '$grpc_connection' AND event_type = '\"server_message\"'")
echo "stored before the restart: $pushed WebSocket messages (connection $ws_open), $replies gRPC replies (call $grpc_open)"
# The replies a call lost: written by the server, not stored. Its bound: 12 MiB in flight (each
# reply its bytes and a 5-byte prefix on the wire, one more partly in), and what the copy held:
# the 32 read ahead, the reader's queue of 256, the reply it holds, the run of 256 being written
# and the 256 converted beside it, together no more than 20 MiB and two replies; what is lost stays within two thirds
# of it (MARGIN 3/2), or within it (1/1).
lost_check() {  # connection, reply size, margin numerator, margin denominator
  local written stored bound held
  written=$(grep "^wrote [0-9]* of $2 bytes" "$work/grpc_port" | awk '{print $2}' | head -1)
  stored=$(sqlite3 "$work/copy/db.sqlite" "SELECT COUNT(*) FROM grpc_events WHERE connection_id = '$1' AND event_type = '\"server_message\"'")
  held=$((20 * 1024 * 1024 / ($2 + 5) + 2))
  [ "$held" -gt 801 ] && held=801
  bound=$((12 * 1024 * 1024 / ($2 + 5) + 1 + held))
  echo "gRPC replies of $2 bytes: $written written, $stored stored, $((written - stored)) lost," \
    "$(((written - stored) * ($2 + 5))) bytes on the wire (bound $bound, $((bound * ($2 + 5))) bytes)"
  check "gRPC replies of $2 bytes lost within the bound, $3/$4 times over" \
    "$([ -n "$written" ] && [ $(($3 * (written - stored))) -le $(($4 * bound)) ] && echo yes || echo no)" yes
}
sizes=$(grep '^wrote' "$work/grpc_port" | awk '{print $4}' | sort -n)
lost_check "$grpc_connection" "$(sed -n 1p <<<"$sizes")" 3 2
lost_check "$grpc_connection_1k" "$(sed -n 2p <<<"$sizes")" 3 2
lost_check "$grpc_connection_1m" "$(sed -n 3p <<<"$sizes")" 1 1
check "integrity_check" "$(q 'PRAGMA integrity_check')" ok
check "messages and replies stored" "$([ "$pushed" -gt 0 ] && [ "$replies" -gt 0 ] && echo yes || echo no)" yes
check "WebSocket messages stored without a gap" "$((pushed_last + 1))" "$pushed"
check "gRPC replies stored without a gap" "$((replies_last + 1))" "$replies"
replies_1k=$(q "SELECT COUNT(*) FROM grpc_events WHERE connection_id = '$grpc_connection_1k' AND event_type = '\"server_message\"'")
replies_1k_last=$(q "SELECT COALESCE(MAX(json_extract(content, '\$.big')), -1) FROM grpc_events WHERE connection_id = '$grpc_connection_1k' AND event_type = '\"server_message\"'")
check "1 KB gRPC replies stored without a gap" "$((replies_1k_last + 1))" "$replies_1k"
replies_1m=$(q "SELECT COUNT(*) FROM grpc_events WHERE connection_id = '$grpc_connection_1m' AND event_type = '\"server_message\"'")
replies_1m_last=$(q "SELECT COALESCE(MAX(json_extract(content, '\$.big')), -1) FROM grpc_events WHERE connection_id = '$grpc_connection_1m' AND event_type = '\"server_message\"'")
check "1 MiB gRPC replies stored without a gap" "$((replies_1m_last + 1))" "$replies_1m"
check "WebSocket messages in the order sent" \
  "$(q "SELECT COUNT(*) FROM (SELECT CAST(substr(CAST(message AS TEXT), 8) AS INTEGER) AS n, LAG(CAST(substr(CAST(message AS TEXT), 8) AS INTEGER)) OVER (ORDER BY created_at, rowid) AS p FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %') WHERE p IS NOT NULL AND n <> p + 1")" 0
check "WebSocket connection closed as interrupted" \
  "$(q "SELECT state || ': ' || error FROM websocket_connections WHERE id = '$ws_connection'")" \
  "closed: The connection was interrupted and its messages may be incomplete"
for connection in "$grpc_connection" "$grpc_connection_1k" "$grpc_connection_1m"; do
  check "gRPC call closed as interrupted" \
    "$(q "SELECT state || ': ' || error FROM grpc_connections WHERE id = '$connection'")" \
    "closed: The call was interrupted and its messages may be incomplete"
done
check "events each with a journal row" \
  "$(q "SELECT (SELECT COUNT(*) FROM websocket_events WHERE id NOT IN (SELECT model_id FROM model_changes)) + (SELECT COUNT(*) FROM grpc_events WHERE id NOT IN (SELECT model_id FROM model_changes))")" 0
exit "$failed"
