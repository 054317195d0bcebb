#!/usr/bin/env bash
# `quib grpc` as a whole process against a plain grpcio client's channel and call (timed inside
# its interpreter, whose start and imports are left out), both through
# bench/delay_relay.py to the echo server (`quib_grpc_bench serve`): a server stream of REPLIES
# replies of SIZE bytes, each side run in turn (A B A B ...), the ratio taken pair by pair.
# `quib grpc` runs against a running copy started here, which stores every reply as the front
# door prints it.
# Usage: bench/grpc_process_bench.sh [DELAY ms each way, default 25] [RUNS, default 5]
# [SIZE:REPLIES ..., default 1024:3000 65536:100]. Needs `build/` and python3-grpcio.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
grpc_bench=${QUIB_GRPC_BENCH:-build/bench/quib_grpc_bench}
# Debian's python3-grpcio belongs to the system Python.
grpcio_python=${QUIB_GRPCIO_PYTHON:-/usr/bin/python3}
delay=${1:-25}
runs=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(1024:3000 65536:100)
source bench/running_copy.sh
server="" relay=""
stop_all() {
  for pid in "$relay" "$server"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }
  done
  stop_copy
}
trap stop_all EXIT
started() {  # port file
  for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done
  echo "$1 did not start" >&2
  exit 1
}
mkdir -p "$work"
"$grpc_bench" serve >"$work/server_port" &
server=$!
started "$work/server_port"
python3 bench/delay_relay.py "$(head -1 "$work/server_port")" "$delay" >"$work/relay_port" &
relay=$!
started "$work/relay_port"
target=127.0.0.1:$(head -1 "$work/relay_port")
start_copy
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
"$program" call models_upsert '{"model":{"model":"workspace","id":"wk_bench","name":"Bench"}}' >/dev/null
seconds() { date +%s.%N; }
echo "== quib grpc against grpcio through the relay, $delay ms each way, $runs pairs"
for case in "${cases[@]}"; do
  size=${case%%:*} replies=${case##*:}
  id=gr_${size}_$replies
  "$program" call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"$id\",\"workspaceId\":\"wk_bench\",\"url\":\"$target\",\"service\":\"quib.test.Echo\",\"method\":\"Count\",\"message\":\"{\\\"text\\\": \\\"@$size\\\", \\\"big\\\": $replies}\"}}" >/dev/null
  quib_times=() grpcio_times=() ratios=()
  for turn in $(seq 0 "$runs"); do  # turn 0 warms both up, uncounted
    for side in $( ((turn % 2)) && echo "grpcio quib" || echo "quib grpcio"); do
      if [ "$side" = quib ]; then
        start=$(seconds)
        lines=$("$program" grpc "$id" --proto "$proto" </dev/null | wc -l)
        took=$(python3 -c "print($(seconds) - $start)")
        [ "$lines" = "$replies" ] || { echo "quib grpc printed $lines of $replies replies" >&2; exit 1; }
      else
        took=$("$grpcio_python" bench/grpcio_count.py "$target" "$size" "$replies")
      fi
      [ "$turn" = 0 ] && continue
      if [ "$side" = quib ]; then quib_times+=("$took"); else grpcio_times+=("$took"); fi
    done
  done
  python3 - "$size" "$replies" "${quib_times[*]}" "${grpcio_times[*]}" <<'PY'
import statistics, sys
size, replies = sys.argv[1], sys.argv[2]
quib = [float(x) for x in sys.argv[3].split()]
grpcio = [float(x) for x in sys.argv[4].split()]
ratios = [q / g for q, g in zip(quib, grpcio)]
print(f"{replies} x {size} B: quib grpc {statistics.median(quib):.3f} s ({min(quib):.3f}-{max(quib):.3f}), "
      f"grpcio {statistics.median(grpcio):.3f} s ({min(grpcio):.3f}-{max(grpcio):.3f}), "
      f"ratio {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
PY
done
