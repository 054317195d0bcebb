#!/usr/bin/env bash
# A running copy killed with SIGKILL while its streams run as fast as their servers send, then
# started again, for ROUNDS rounds of each case:
#   lone   one gRPC server stream of 1 MiB replies
#   ws     one WebSocket connection the server pushes small texts at
#   three  three gRPC server streams of 1 MiB replies at once, on one channel
#   mix    gRPC streams of 10-byte, 1 KB and 1 MiB replies and the WebSocket push, at once
# Each round the store must pass `PRAGMA integrity_check`, every connection must be closed as
# interrupted (the start-up maintenance closes what the kill left open), the events stored must
# be the first ones sent, in order and without a gap, each with its journal row, and each
# stream's loss must stay within its bound.
#
# The loss is what the server completed writing and the store does not hold: the gRPC server
# counts the writes gRPC completed (once its flow control let them out), the WebSocket server the
# texts its socket took. A completed write is one the server let go of, not one the copy has, so
# the loss is what the copy held (the bounds of its own code, below) and what was in flight (the
# transports' and the kernels' buffers).
# The bound of a stream whose messages are B bytes (docs/architecture.md, "Recording" and "The
# forwarder"), from the code's constants, read here from its source:
#   gRPC, a reply on the wire B + 5 bytes:
#     held:      the call's read-ahead, min(kReadAhead, ceil(kReadAheadBytes / B)) (CallCore: a
#                read starts while less than its bytes wait); the recorder's queue and run,
#                min(kStreamReadAhead + 2 kStreamBatch, max(1, floor(kStreamBytes / B))) (the queue,
#                the run being written and the next one converted ahead of it; a reply is taken
#                while it fits, each counted as its bytes or its larger text); the reply
#                the reader holds while it waits for room: 1;
#     in flight: what the stream's HTTP/2 window lets the server send beyond what the call has
#                read, the kernels' socket buffers included (flow control counts what is sent):
#                gRPC 1.51's bandwidth probing sets the window to 2^25 bytes at most (its window
#                controller's ceiling) and its updates let in up to twice it, the reply being
#                read one more: floor(2 * 2^25 / (B + 5)) + 1.
#   WebSocket, a text on the wire B + 2 bytes (a server's frame of less than 126 bytes):
#     held:      the forwarder's run, min(kEventRun, ceil(kEventRunBytes / B)); the stream,
#                min(event_capacity, max(1, floor(event_bytes / B))) (ManagerOptions); the
#                message the reader holds for room, 1; the frames in Beast's read buffer
#                (tcp_frame_size, 1536 bytes), floor(1536 / (B + 2));
#     in flight: the copy's receive buffer and the server's send buffer, at most the kernel's
#                tcp_rmem and tcp_wmem maxima (read here): floor((rmem + wmem) / (B + 2)).
# Usage: bench/stream_kill_check.sh [ROUNDS, default 1] [SECONDS before the kill, default 4];
# QUIB_KILL_CASES chooses the cases (default "lone ws three mix"). Needs `build/` (the program,
# build/bench/quib_ws_bench and quib_grpc_bench), sqlite3 and jq. Prints a line per stream and
# round, and exits 0 when every check of every round holds.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
ws_bench=${QUIB_WS_BENCH:-build/bench/quib_ws_bench}
grpc_bench=${QUIB_GRPC_BENCH:-build/bench/quib_grpc_bench}
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto

if [ "${1:-}" != "--round" ]; then
  rounds=${1:-1}
  seconds=${2:-4}
  status=0
  for round in $(seq "$rounds"); do
    for case in ${QUIB_KILL_CASES:-lone ws three mix}; do
      bash "$0" --round "$case" "$seconds" "$round" || status=1
    done
  done
  exit "$status"
fi

case=$2
seconds=$3
round=$4
work=$(mktemp -d)
app="" ws_server="" grpc_server=""
source bench/kill_check_copy.sh
trap stop_copy_and_servers EXIT

# A constant of the code, as its source states it ("NAME = 256;", "NAME = std::size_t{16} << 20;").
constant() {  # file, name
  local value
  value=$(grep -m1 -E "\b$2 = " "$1" | sed -E 's/.*= *//; s/;.*//; s/std::size_t\{([0-9]+)\}/\1/g')
  [ -n "$value" ] || { echo "no $2 in $1" >&2; exit 2; }
  echo $((value))
}
smaller() { [ "$1" -lt "$2" ] && echo "$1" || echo "$2"; }
read_ahead=$(constant libs/quib-grpc/src/call.cpp kReadAhead)
read_ahead_bytes=$(constant libs/quib-grpc/src/call.cpp kReadAheadBytes)
stream_queue=$(constant shell/quib-app-client/src/grpc_call.cpp kStreamReadAhead)
stream_batch=$(constant shell/quib-app-client/src/grpc_call.cpp kStreamBatch)
stream_bytes=$(constant shell/quib-app-client/include/quib/app_client/grpc.hpp kStreamBytes)
event_run=$(constant shell/quib-app-client/include/quib/app_client/websocket_connections.hpp kEventRun)
event_run_bytes=$(constant shell/quib-app-client/include/quib/app_client/websocket_connections.hpp kEventRunBytes)
event_capacity=$(constant libs/quib-ws/include/quib/ws/manager.hpp event_capacity)
event_bytes=$(constant libs/quib-ws/include/quib/ws/manager.hpp event_bytes)
grpc_window=$((1 << 25))  # gRPC 1.51's: its window controller's ceiling, 2^25
beast_read_buffer=1536    # Beast's tcp_frame_size

# The bounds above, in messages.
grpc_bound() {  # reply bytes
  local b=$1 queued
  queued=$(smaller $((stream_queue + 2 * stream_batch)) $((stream_bytes / b)))
  [ "$queued" -lt 1 ] && queued=1
  echo "$(($(smaller "$read_ahead" $(((read_ahead_bytes + b - 1) / b))) + queued + 1 + 2 * grpc_window / (b + 5) + 1))"
}
ws_bound() {  # text bytes
  local b=$1 frame=$(($1 + 2)) queued rmem wmem
  queued=$(smaller "$event_capacity" $((event_bytes / b)))
  [ "$queued" -lt 1 ] && queued=1
  rmem=$(awk '{print $3}' /proc/sys/net/ipv4/tcp_rmem)
  wmem=$(awk '{print $3}' /proc/sys/net/ipv4/tcp_wmem)
  echo "$(($(smaller "$event_run" $(((event_run_bytes + b - 1) / b))) + queued + 1 + beast_read_buffer / frame + (rmem + wmem) / frame))"
}
# One line and one check for a stream: written, stored, lost and the bound, in messages and in
# megabytes on the wire.
report_loss() {  # kind, what, written, stored, bound, wire bytes of one
  local lost=$(($3 - $4))
  awk -v r="$round" -v c="$case" -v s="$1 $2" -v w="$3" -v k="$4" -v l="$lost" -v b="$5" -v m="$6" 'BEGIN {
    printf "round %s %-5s %-26s written %8d stored %8d lost %8d (%6.1f MB) bound %8d (%6.1f MB)\n",
      r, c, s, w, k, l, l * m / 1e6, b, b * m / 1e6 }'
  check "$1 $2 lost within the bound" "$([ "$lost" -ge 0 ] && [ "$lost" -le "$5" ] && echo yes || echo no)" yes
}

serve_streams "$ws_bench" "$grpc_bench"
start_copy || exit 1
call() { "$program" call "$@"; }
call models_upsert '{"model":{"model":"workspace","id":"wk_kill","name":"Kill"}}' >/dev/null
grpc_streams=()  # "request id:text" of each gRPC stream of the case
ws=false
case $case in
  lone) grpc_streams=("gr_kill_1m:@1048576") ;;
  ws) ws=true ;;
  # Texts 1 KiB apart, so that the server's lines tell the streams apart.
  three) grpc_streams=("gr_kill_1m:@1048576" "gr_kill_1m_b:@1049600" "gr_kill_1m_c:@1050624") ;;
  mix) grpc_streams=("gr_kill:kill" "gr_kill_1k:$(printf 'k%.0s' $(seq 1000))" "gr_kill_1m:@1048576"); ws=true ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
if $ws; then
  call models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"ws_kill\",\"workspaceId\":\"wk_kill\",\"url\":\"ws://127.0.0.1:$(head -1 "$work/ws_port")/\",\"message\":\"push 1000000000\"}}" >/dev/null
fi
for stream in "${grpc_streams[@]}"; do
  call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"${stream%%:*}\",\"workspaceId\":\"wk_kill\",\"url\":\"127.0.0.1:$(head -1 "$work/grpc_port")\",\"service\":\"quib.test.Echo\",\"method\":\"Count\",\"message\":\"{\\\"text\\\": \\\"${stream#*:}\\\", \\\"big\\\": 1000000000}\"}}" >/dev/null
done

ws_connection=""
if $ws; then
  ws_connection=$(call cmd_ws_connect '{"requestId":"ws_kill"}' | jq -r .id)
  call cmd_ws_send "{\"connectionId\":\"$ws_connection\"}" >/dev/null
fi
grpc_connections=()
for stream in "${grpc_streams[@]}"; do
  grpc_connections+=("$(call cmd_grpc_go "{\"requestId\":\"${stream%%:*}\",\"protoFiles\":[\"$proto\"]}" | jq -r .)")
done
sleep "$seconds"
kill -9 "$app"
wait "$app" 2>/dev/null || true
app=""
# The streams end at the servers once the copy's connections are gone: their lines say how many
# messages each wrote.
for _ in $(seq 200); do
  [ "$(grep -c '^wrote' "$work/grpc_port")" -ge "${#grpc_streams[@]}" ] &&
    { ! $ws || grep -q '^pushed' "$work/ws_port"; } && break
  sleep 0.05
done
restart_once
q() { sqlite3 "$db" "$1"; }

# The pushed messages are "pushed N" from 0; the replies carry N as `big` from 0. The event
# type is kept as JSON text.
if $ws; then
  pushed=$(q "SELECT COUNT(*) FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %'")
  pushed_last=$(q "SELECT COALESCE(MAX(CAST(substr(CAST(message AS TEXT), 8) AS INTEGER)), -1) FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %'")
  sent=$(grep -m1 '^pushed' "$work/ws_port" | awk '{print $2}')
  # The texts are "pushed N": those lost are no shorter than the last stored.
  report_loss WebSocket "texts" "${sent:-0}" "$pushed" "$(ws_bound $((7 + ${#pushed})))" $((9 + ${#sent}))
  check "WebSocket messages stored" "$([ "$pushed" -gt 0 ] && echo yes || echo no)" yes
  check "WebSocket messages stored without a gap" "$((pushed_last + 1))" "$pushed"
  check "WebSocket messages in the order sent" \
    "$(q "SELECT COUNT(*) FROM (SELECT CAST(substr(CAST(message AS TEXT), 8) AS INTEGER) AS n, LAG(CAST(substr(CAST(message AS TEXT), 8) AS INTEGER)) OVER (ORDER BY created_at, rowid) AS p FROM websocket_events WHERE connection_id = '$ws_connection' AND is_server AND CAST(message AS TEXT) LIKE 'pushed %') WHERE p IS NOT NULL AND n <> p + 1")" 0
  check "WebSocket connection closed as interrupted" \
    "$(q "SELECT state || ': ' || error FROM websocket_connections WHERE id = '$ws_connection'")" \
    "closed: The connection was interrupted and its messages may be incomplete"
fi
for i in "${!grpc_streams[@]}"; do
  connection=${grpc_connections[$i]}
  text=${grpc_streams[$i]#*:}
  # The reply's bytes as the server prints them: the text's (N for "@N") and its number's.
  replies=$(q "SELECT COUNT(*) FROM grpc_events WHERE connection_id = '$connection' AND event_type = '\"server_message\"'")
  replies_last=$(q "SELECT COALESCE(MAX(json_extract(content, '\$.big')), -1) FROM grpc_events WHERE connection_id = '$connection' AND event_type = '\"server_message\"'")
  if [[ $text == @* ]]; then length=${text#@}; else length=${#text}; fi
  line=$(grep '^wrote' "$work/grpc_port" | awk -v n="$length" '$4 - n > 0 && $4 - n < 16' | head -1 || true)
  written=$(awk '{print $2}' <<<"$line")
  bytes=$(awk '{print $4}' <<<"$line")
  report_loss gRPC "replies of ${bytes:-?} bytes" "${written:-0}" "$replies" "$(grpc_bound "${bytes:-1}")" $((${bytes:-0} + 5))
  check "gRPC replies stored" "$([ "$replies" -gt 0 ] && echo yes || echo no)" yes
  check "gRPC replies stored without a gap" "$((replies_last + 1))" "$replies"
  check "gRPC call closed as interrupted" \
    "$(q "SELECT state || ': ' || error FROM grpc_connections WHERE id = '$connection'")" \
    "closed: The call was interrupted and its messages may be incomplete"
done
check "integrity_check" "$(q 'PRAGMA integrity_check')" ok
check "events each with a journal row" \
  "$(q "SELECT (SELECT COUNT(*) FROM websocket_events WHERE id NOT IN (SELECT model_id FROM model_changes)) + (SELECT COUNT(*) FROM grpc_events WHERE id NOT IN (SELECT model_id FROM model_changes))")" 0
exit "$failed"
