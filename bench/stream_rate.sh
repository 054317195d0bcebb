#!/usr/bin/env bash
# Recorded streams through running copies of two trees side by side, beside the store's own rate
# for the same rows. One copy of each tree runs throughout (its data under a directory of its
# own); each round records every case once with each, and times quib_store_floor (SQLite alone
# writing again, in the copy's runs, the rows the second tree's copy stored for that case's first
# stream) twice: into a fresh database ("floor") and into a backup of that copy's own database,
# under fresh ids ("floor in the copy's own"), which meets the indexes the copy's history has
# grown. The four go in an order that rotates from round to round. A recording is timed from the
# call that starts it to the closed record's own time (`updated_at`), so polling for the close
# adds nothing to it. The servers are the second tree's `quib_grpc_bench serve` and
# `quib_ws_bench serve` ("push N SIZE": N texts of SIZE bytes, then a close).
#
#   bench/stream_rate.sh BASE_BUILD NEW_BUILD [ROUNDS (3)] [DELAY ms each way]
#
# With DELAY the gRPC cases go through bench/delay_relay.py (a round trip of twice DELAY).
# QUIB_STREAM_CASES="grpc 16384 1024,grpc 512 65536,ws 16384 1024" (the default) picks the cases:
# kind, messages, bytes each. Needs sqlite3, jq and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
base_build=$1
new_build=$2
rounds=${3:-3}
delay=${4:-}
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }; done
  rm -rf "$work"
}
trap cleanup EXIT
app=""
source bench/running_copy.sh  # the environment a copy runs in; $work is ours
source bench/kill_check_copy.sh

serve_streams "$new_build/bench/quib_ws_bench" "$new_build/bench/quib_grpc_bench"
pids+=("$ws_server" "$grpc_server")
grpc_port=$(head -1 "$work/grpc_port")
if [ -n "$delay" ]; then
  python3 bench/delay_relay.py "$grpc_port" "$delay" >"$work/relay_port" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/relay_port" ] && break; sleep 0.1; done
  grpc_port=$(head -1 "$work/relay_port")
fi
ws_port=$(head -1 "$work/ws_port")

# A side's command with its copy's directories.
as() {  # side, command...
  local side=$1
  shift
  QUIB_DATA_DIR=$work/$side/data XDG_STATE_HOME=$work/$side/state "$@"
}
program_of() { if [ "$1" = base ]; then echo "$base_build/shell/quib-app/quib"; else echo "$new_build/shell/quib-app/quib"; fi; }
call() { as "$1" "$(program_of "$1")" call "${@:2}"; }
sq() { sqlite3 -cmd '.timeout 5000' "$work/$1/data/db.sqlite" "$2"; }

for side in base new; do
  mkdir -p "$work/$side/data" "$work/$side/state"
  QUIB_DATA_DIR=$work/$side/data XDG_STATE_HOME=$work/$side/state "$(program_of "$side")" >>"$work/$side.log" 2>&1 &
  pids+=($!)  # the copy itself (the front becomes the program), which SIGTERM stops
  for _ in $(seq 400); do
    [ -f "$work/$side/data/ipc.json" ] && call "$side" models_get_settings '{}' >/dev/null 2>&1 && break
    sleep 0.05
  done
  call "$side" models_get_settings '{}' >/dev/null
  call "$side" models_upsert '{"model":{"model":"workspace","id":"wk_rate","name":"Rate"}}' >/dev/null
done

# The stored request of a case, in both copies.
request_of() { echo "$1_$2_$3" | tr -d ' '; }
store_request() {  # kind, count, size
  local id
  id=$(request_of "$1" "$2" "$3")
  for side in base new; do
    if [ "$1" = grpc ]; then
      call "$side" models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"gr$id\",\"workspaceId\":\"wk_rate\",\"url\":\"127.0.0.1:$grpc_port\",\"service\":\"quib.test.Echo\",\"method\":\"Count\",\"message\":\"{\\\"text\\\": \\\"@$3\\\", \\\"big\\\": $2}\"}}" >/dev/null
    else
      call "$side" models_upsert "{\"model\":{\"model\":\"websocket_request\",\"id\":\"ws$id\",\"workspaceId\":\"wk_rate\",\"url\":\"ws://127.0.0.1:$ws_port/\",\"message\":\"push $2 $3\"}}" >/dev/null
    fi
  done
}

# One recorded stream on a side; prints its connection id and seconds.
record() {  # side, kind, count, size
  local side=$1 kind=$2 count=$3 size=$4 id start table events which state stored end
  start=$(date +%s.%N)
  if [ "$kind" = grpc ]; then
    id=$(call "$side" cmd_grpc_go "{\"requestId\":\"gr$(request_of "$kind" "$count" "$size")\",\"protoFiles\":[\"$proto\"]}" | jq -r .)
    table=grpc_connections events=grpc_events which="event_type = '\"server_message\"'"
  else
    id=$(call "$side" cmd_ws_connect "{\"requestId\":\"ws$(request_of "$kind" "$count" "$size")\"}" | jq -r .id)
    call "$side" cmd_ws_send "{\"connectionId\":\"$id\"}" >/dev/null
    table=websocket_connections events=websocket_events which="is_server AND CAST(message AS TEXT) LIKE 'pushed %'"
  fi
  while true; do
    state=$(sq "$side" "SELECT state FROM $table WHERE id = '$id'")
    [ "$state" = '"closed"' ] || [ "$state" = closed ] && break
    sleep 0.05
  done
  stored=$(sq "$side" "SELECT COUNT(*) FROM $events WHERE connection_id = '$id' AND $which")
  if [ "$stored" != "$count" ]; then
    echo "$side: $kind stream $id stored $stored of $count" >&2
    exit 1
  fi
  end=$(sq "$side" "SELECT printf('%.3f', (julianday(updated_at) - 2440587.5) * 86400.0) FROM $table WHERE id = '$id'")
  echo "$id $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
rate() { awk -v n="$1" -v s="$2" -v t="$3" 'BEGIN {printf "%.2f", n * s / t / 1e6}'; }

[ -n "${QUIB_STREAM_CASES:-}" ] || QUIB_STREAM_CASES="grpc 16384 1024,grpc 512 65536,ws 16384 1024"
IFS=, read -r -a cases <<<"$QUIB_STREAM_CASES"
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds${delay:+; gRPC through a relay of $delay ms each way}"
for spec in "${cases[@]}"; do
  # shellcheck disable=SC2086
  set -- $spec
  kind=$1 count=$2 size=$3
  store_request "$kind" "$count" "$size"
  # A stream each, not timed: the copies' channels and pools are made, and the floor's rows.
  read -r floor_id _ < <(record new "$kind" "$count" "$size")
  record base "$kind" "$count" "$size" >/dev/null
  run_bytes=$((8 << 20))
  [ "$kind" = ws ] && run_bytes=$((2 << 20))
  declare -A rates=([base]="" [new]="" [floor]="" [owned]="")
  sides=(base new floor owned)
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < 4; k++)); do
      side=${sides[$(((r + k) % 4))]}
      if [ "$side" = floor ] || [ "$side" = owned ]; then
        into=fresh
        [ "$side" = owned ] && into=copy
        events_per_s=$(as new "$new_build/bench/quib_store_floor" "$work/new/data/db.sqlite" "$floor_id" 1 256 "$run_bytes" "$into" | awk '/^median/ {print $2}')
        rates[$side]+=" $(awk -v e="$events_per_s" -v s="$size" 'BEGIN {printf "%.2f", e * s / 1e6}')"
      else
        read -r _ seconds < <(record "$side" "$kind" "$count" "$size")
        rates[$side]+=" $(rate "$count" "$size" "$seconds")"
      fi
    done
  done
  b=$(echo "${rates[base]}" | median) n=$(echo "${rates[new]}" | median) f=$(echo "${rates[floor]}" | median)
  o=$(echo "${rates[owned]}" | median)
  echo "$kind $count x $size, MB/s (rounds):"
  echo "  before $b (${rates[base]# }), after $n (${rates[new]# }), floor $f (${rates[floor]# }), floor in the copy's own $o (${rates[owned]# })"
  awk -v b="$b" -v n="$n" -v f="$f" -v o="$o" 'BEGIN {printf "  after/before %.2fx, before/floor %.2fx, after/floor %.2fx, before/own floor %.2fx, after/own floor %.2fx\n", n / b, b / f, n / f, b / o, n / o}'
done
