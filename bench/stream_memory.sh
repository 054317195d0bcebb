#!/usr/bin/env bash
# Resident memory of a running copy while it records one large stream as fast as the server
# sends it, each case in a fresh copy: a gRPC server streaming 1,000 replies of 1 MiB, 300 of
# 4 MiB and 100 of 16 MiB (`quib_grpc_bench serve`, a text "@N" makes replies of N bytes), and a
# WebSocket server pushing 1,000 messages of 1 MiB (`quib_ws_bench serve`, "push N SIZE").
# For each: the copy's resident memory before the stream, its peak while recording (VmHWM), the
# recorded rate, and its resident memory 60 s after the stream ended. A copy that passes CAP MB
# is killed there (the case then says when, and how much was stored by then): the machine is
# shared.
#
#   bench/stream_memory.sh [BUILD_DIR] [SERVER_BUILD_DIR] [CAP MB]   (defaults build, the same, 2000)
#
# SERVER_BUILD_DIR lets an older tree's copy be measured with this tree's servers;
# QUIB_STREAM_CASES="grpc 100 1048576,ws 10 1024" picks other cases. Needs sqlite3 and jq.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
servers=${2:-$build}
cap_mb=${3:-2000}
program="$build/shell/quib-app/quib"
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
work=$(mktemp -d)
app="" ws_server="" grpc_server=""
source bench/kill_check_copy.sh
trap stop_copy_and_servers EXIT

serve_streams "$servers/bench/quib_ws_bench" "$servers/bench/quib_grpc_bench"
call() { "$program" call "$@"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$app/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$app/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.0f", k * 1024 / 1e6}'; }
sq() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }

one_case() {  # kind (grpc|ws), messages, bytes each
  local kind=$1 count=$2 size=$3 id stored state start now elapsed before peak after rss
  rm -rf "$work/data" "$work/state"
  start_copy || exit 1
  call models_upsert '{"model":{"model":"workspace","id":"wk_mem","name":"Memory"}}' >/dev/null
  if [ "$kind" = grpc ]; then
    call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"gr_mem\",\"workspaceId\":\"wk_mem\",\"url\":\"127.0.0.1:$(head -1 "$work/grpc_port")\",\"service\":\"quib.test.Echo\",\"method\":\"Count\",\"message\":\"{\\\"text\\\": \\\"@$size\\\", \\\"big\\\": $count}\"}}" >/dev/null
  else
    call models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"ws_mem\",\"workspaceId\":\"wk_mem\",\"url\":\"ws://127.0.0.1:$(head -1 "$work/ws_port")/\",\"message\":\"push $count $size\"}}" >/dev/null
  fi
  before=$(rss_kb)
  start=$(date +%s.%N)
  if [ "$kind" = grpc ]; then
    id=$(call cmd_grpc_go "{\"requestId\":\"gr_mem\",\"protoFiles\":[\"$proto\"]}" | jq -r .)
  else
    id=$(call cmd_ws_connect '{"requestId":"ws_mem"}' | jq -r .id)
    call cmd_ws_send "{\"connectionId\":\"$id\"}" >/dev/null
  fi
  local table=grpc_connections events="grpc_events" which="event_type = '\"server_message\"'"
  if [ "$kind" = ws ]; then table=websocket_connections events=websocket_events which="is_server AND CAST(message AS TEXT) LIKE 'pushed %'"; fi
  stored="" state=""
  while true; do
    rss=$(rss_kb)
    if [ "$rss" -gt $((cap_mb * 1000000 / 1024)) ]; then
      now=$(date +%s.%N)
      stored=$(sq "SELECT COUNT(*) FROM $events WHERE connection_id = '$id' AND $which")
      echo "$kind $count x $size: before $(mb "$before") MB; passed $cap_mb MB after $(awk -v a="$start" -v b="$now" 'BEGIN {printf "%.1f", b - a}') s with $stored of $count stored; killed"
      kill -9 "$app"; wait "$app" 2>/dev/null || true; app=""
      return
    fi
    state=$(sq "SELECT state FROM $table WHERE id = '$id'")
    [ "$state" = '"closed"' ] || [ "$state" = closed ] && break
    sleep 0.2
  done
  now=$(date +%s.%N)
  peak=$(hwm_kb)
  stored=$(sq "SELECT COUNT(*) FROM $events WHERE connection_id = '$id' AND $which")
  elapsed=$(awk -v a="$start" -v b="$now" 'BEGIN {printf "%.2f", b - a}')
  after=$(rss_kb)
  for _ in $(seq 60); do sleep 1; after=$(rss_kb); done
  echo "$kind $count x $size: before $(mb "$before") MB, peak $(mb "$peak") MB ($(mb $((peak - before))) MB over), 60 s after $(mb "$after") MB ($(mb $((after - before))) MB over); $stored of $count stored in $elapsed s, $(awk -v n="$count" -v s="$size" -v t="$elapsed" 'BEGIN {printf "%.1f", n * s / t / 1e6}') MB/s"
  kill "$app"; wait "$app" 2>/dev/null || true; app=""
}

cases=("grpc 1000 1048576" "grpc 300 4194304" "grpc 100 16777216" "ws 1000 1048576")
[ -n "${QUIB_STREAM_CASES:-}" ] && IFS=, read -r -a cases <<<"$QUIB_STREAM_CASES"
for spec in "${cases[@]}"; do
  # shellcheck disable=SC2086
  one_case $spec
done
