#!/usr/bin/env bash
# A running copy records a gRPC server stream of COUNT replies of 1 MiB (default 100) while a
# front end listens to its `model_writes` events and reads them at about 2 MB/s (`quib listen`
# into a slow reader). The copy's memory stays bounded: the change channel by its budget, the
# listener's queue by its bound (64 MiB). A listener that reads holds the record changes, and
# through the channel the recording, to its pace once its queue is 16 MiB long, so it hears
# every reply; one that took nothing for a second would hold no one. Prints, every 5 s, the
# events stored and the copy's resident and peak memory, then its level before the stream.
#
#   bench/stream_slow_window.sh [COUNT]   Needs `build/`, sqlite3, jq and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-100}
build=build
program="$build/shell/quib-app/quib"
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
work=$(mktemp -d)
app="" ws_server="" grpc_server="" listener=""
source bench/kill_check_copy.sh
stop_all() { [ -n "$listener" ] && kill "$listener" 2>/dev/null; stop_copy_and_servers; }
trap stop_all EXIT
serve_streams "$build/bench/quib_ws_bench" "$build/bench/quib_grpc_bench"
call() { "$program" call "$@"; }
start_copy
call models_upsert '{"model":{"model":"workspace","id":"wk_slow","name":"Slow window"}}' >/dev/null
call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"gr_slow\",\"workspaceId\":\"wk_slow\",\"url\":\"127.0.0.1:$(head -1 "$work/grpc_port")\",\"service\":\"quib.test.Echo\",\"method\":\"Count\",\"message\":\"{\\\"text\\\": \\\"@1048576\\\", \\\"big\\\": $count}\"}}" >/dev/null
"$program" listen model_writes 2>/dev/null |
  python3 -c 'import sys, time
while sys.stdin.buffer.read(65536): time.sleep(0.03)' &
listener=$!
sleep 1
kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$app/status"; }
before=$(kb VmRSS)
id=$(call cmd_grpc_go "{\"requestId\":\"gr_slow\",\"protoFiles\":[\"$proto\"]}" | jq -r .)
sq() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }
for i in $(seq 1200); do
  sleep 1
  state=$(sq "SELECT state FROM grpc_connections WHERE id = '$id'")
  if [ $((i % 5)) -eq 0 ] || [[ "$state" == *closed* ]]; then
    echo "$i s: $(sq "SELECT COUNT(*) FROM grpc_events WHERE connection_id = '$id' AND event_type = '\"server_message\"'") of $count replies stored, resident $(($(kb VmRSS) / 1024)) MiB, peak $(($(kb VmHWM) / 1024)) MiB"
  fi
  [[ "$state" == *closed* ]] && break
done
echo "resident before the stream: $((before / 1024)) MiB"
