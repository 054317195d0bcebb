#!/usr/bin/env bash
# Large WebSocket messages arriving together: N connections of a running copy each receive one
# text of SIZE bytes (64 MiB, the default `settingRequestMessageSize`) at the same moment, from
# `quib_ws_bench serve` ("push 1 SIZE"). For each round: how many of the N were stored, the
# slowest `models_get_settings` (a command that only reads) while they were written, and the
# copy's peak resident memory over its start (VmHWM), also per message and as a multiple of
# SIZE. Each round runs in a fresh copy.
#
#   bench/ws_large_at_once.sh [BUILD_DIR] [N...]   (defaults build, 4 8; SIZE from QUIB_WS_SIZE)
#
# Needs sqlite3 and jq.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4 8)
size=${QUIB_WS_SIZE:-67108864}
program="$build/shell/quib-app/quib"
work=$(mktemp -d)
app="" ws_server="" grpc_server=""
source bench/kill_check_copy.sh
trap stop_copy_and_servers EXIT

serve "$build/bench/quib_ws_bench" "$work/ws_port"
ws_server=$!
call() { "$program" call "$@"; }
kb() { awk -v f="$1" '$1 == f {print $2}' "/proc/$app/status"; }
sq() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }
now() { date +%s.%N; }

one_round() {  # connections
  local n=$1 i ids=() before peak slowest=0 started took stored closed
  rm -rf "$work/data" "$work/state"
  start_copy || exit 1
  call models_upsert '{"model":{"model":"workspace","id":"wk_big","name":"Big"}}' >/dev/null
  for i in $(seq "$n"); do
    call models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"wr_big$i\",\"workspaceId\":\"wk_big\",\"url\":\"ws://127.0.0.1:$(head -1 "$work/ws_port")/\",\"message\":\"push 1 $size\"}}" >/dev/null
    ids+=("$(call cmd_ws_connect "{\"requestId\":\"wr_big$i\"}" | jq -r .id)")
  done
  before=$(kb VmRSS:)
  started=$(now)
  local sends=()
  for id in "${ids[@]}"; do call cmd_ws_send "{\"connectionId\":\"$id\"}" >/dev/null & sends+=($!); done
  wait "${sends[@]}"
  while true; do
    # A read-only command's time while the messages are written.
    local t0 t1
    t0=$(now)
    call models_get_settings '{}' >/dev/null
    t1=$(now)
    slowest=$(awk -v a="$t0" -v b="$t1" -v s="$slowest" 'BEGIN {d = b - a; print (d > s ? d : s)}')
    closed=$(sq "SELECT COUNT(*) FROM websocket_connections WHERE workspace_id = 'wk_big' AND state IN ('\"closed\"', 'closed')")
    [ "$closed" -ge "$n" ] && break
    sleep 0.1
  done
  took=$(awk -v a="$started" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
  peak=$(kb VmHWM:)
  stored=$(sq "SELECT COUNT(*) FROM websocket_events WHERE workspace_id = 'wk_big' AND is_server AND length(message) = $size")
  awk -v n="$n" -v s="$size" -v st="$stored" -v took="$took" -v slow="$slowest" -v b="$before" -v p="$peak" 'BEGIN {
    over = (p - b) * 1024
    printf "%d x %d bytes at once: %d of %d stored in %s s; slowest models_get_settings %.2f s; peak %.0f MB over the start, %.0f MB a message (%.1fx its size)\n",
      n, s, st, n, took, slow, over / 1e6, over / n / 1e6, over / n / s
  }'
  grep -c "waits for the store" "$work/app.log" | sed 's/^/  runs that waited past the pool: /' || true
  kill "$app"; wait "$app" 2>/dev/null || true; app=""
}

for n in "${counts[@]}"; do one_round "$n"; done
