#!/usr/bin/env bash
# One client stream of MESSAGES small messages (`{"text": "a"}`, a line each) through
# `quib grpc REQUEST_ID @FILE` against a running copy started here, beside Python grpcio's same
# stream (bench/grpcio_gather.py, timed inside its interpreter, whose start and imports are left
# out), both to the tests' echo server's Gather on loopback, each side in turn (A B A B ...), the
# ratio taken pair by pair. Every message must reach the server: the reply's text holds one "a"
# for each, and the copy stores a client_message event for each.
# Usage: bench/client_stream_rate.sh [MESSAGES, default 10000] [RUNS, default 5]. Needs a build
# with the tests (QUIB_BUILD: build/ by default), python3-grpcio, jq and sqlite3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUIB_BUILD:-build}
program=$build/shell/quib-app/quib
test_server=$build/libs/quib-grpc/quib_grpc_test_server
# Debian's python3-grpcio belongs to the system Python.
grpcio_python=${QUIB_GRPCIO_PYTHON:-/usr/bin/python3}
messages=${1:-10000}
runs=${2:-5}
source bench/running_copy.sh
server=""
stop_all() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && { wait "$server" 2>/dev/null || true; }
  stop_copy
}
trap stop_all EXIT
mkdir -p "$work"
# The server stops when its standard input closes: a pipe held open by this script.
mkfifo "$work/server_in"
"$test_server" <"$work/server_in" >"$work/server_out" &
server=$!
exec 3>"$work/server_in"
for _ in $(seq 100); do grep -q '^PORT ' "$work/server_out" 2>/dev/null && break; sleep 0.1; done
target=127.0.0.1:$(sed -n 's/^PORT //p' "$work/server_out")
start_copy
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
"$program" call models_upsert '{"model":{"model":"workspace","id":"wk_bench","name":"Bench"}}' >/dev/null
"$program" call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"gr_gather\",\"workspaceId\":\"wk_bench\",\"url\":\"$target\",\"service\":\"quib.test.Echo\",\"method\":\"Gather\"}}" >/dev/null
seq "$messages" | sed 's/.*/{"text": "a"}/' >"$work/lines"
sq() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }
seconds() { date +%s.%N; }
echo "== a client stream of $messages small messages: quib grpc @FILE against grpcio, $runs pairs"
quib_times=() grpcio_times=()
for turn in $(seq 0 "$runs"); do  # turn 0 warms both up, uncounted
  for side in $( ((turn % 2)) && echo "grpcio quib" || echo "quib grpcio"); do
    if [ "$side" = quib ]; then
      start=$(seconds)
      reply=$("$program" grpc --proto "$proto" gr_gather "@$work/lines")
      took=$(python3 -c "print($(seconds) - $start)")
      got=$(printf '%s' "$reply" | jq -r .text | tr -cd a | wc -c)
      [ "$got" = "$messages" ] || { echo "the server gathered $got of $messages messages from quib grpc" >&2; exit 1; }
    else
      took=$("$grpcio_python" bench/grpcio_gather.py "$target" "$messages")
    fi
    [ "$turn" = 0 ] && continue
    if [ "$side" = quib ]; then quib_times+=("$took"); else grpcio_times+=("$took"); fi
  done
done
# Every message of every call recorded as sent.
sent=$(sq "SELECT count(*) FROM grpc_events WHERE request_id = 'gr_gather' AND event_type = '\"client_message\"'")
[ "$sent" = $(( messages * (runs + 1) )) ] || { echo "the copy stored $sent client messages of $(( messages * (runs + 1) ))" >&2; exit 1; }
python3 - "$messages" "${quib_times[*]}" "${grpcio_times[*]}" <<'PY'
import statistics, sys
messages = sys.argv[1]
quib = [float(x) for x in sys.argv[2].split()]
grpcio = [float(x) for x in sys.argv[3].split()]
ratios = [q / g for q, g in zip(quib, grpcio)]
print(f"{messages} messages: quib grpc {statistics.median(quib):.3f} s ({min(quib):.3f}-{max(quib):.3f}), "
      f"grpcio {statistics.median(grpcio):.3f} s ({min(grpcio):.3f}-{max(grpcio):.3f}), "
      f"ratio {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
PY
