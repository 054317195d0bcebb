#!/usr/bin/env bash
# gRPC over a link with a round trip: the echo server (`quib_grpc_bench serve`) behind
# bench/delay_relay.py, which holds each chunk DELAY ms each way, then `quib_grpc_bench link`
# through the relay (a plain client with gRPC's default channel beside cmd_grpc_go: streams of
# 1 KiB and 64 KiB replies, 4 MB unary calls) and, for comparison, straight to the server on
# loopback.
# Usage: bench/grpc_link_bench.sh [DELAY ms each way, default 25] [TURNS, default 3] [MB/s the
# link passes each way, default no limit]. Needs `build/` (build/bench/quib_grpc_bench and the
# program) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
grpc_bench=${QUIB_GRPC_BENCH:-build/bench/quib_grpc_bench}
delay=${1:-25}
turns=${2:-3}
rate=${3:-}
work=$(mktemp -d)
server="" relay=""
cleanup() {
  for pid in "$relay" "$server"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }
  done
  rm -rf "$work"
}
trap cleanup EXIT
started() {  # port file
  for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done
  echo "$1 did not start" >&2
  exit 1
}
"$grpc_bench" serve >"$work/server_port" &
server=$!
started "$work/server_port"
python3 bench/delay_relay.py "$(head -1 "$work/server_port")" "$delay" $rate >"$work/relay_port" &
relay=$!
started "$work/relay_port"
echo "== through the relay, $delay ms each way${rate:+, at most $rate MB/s}"
"$grpc_bench" link "127.0.0.1:$(head -1 "$work/relay_port")" "$turns"
echo "== loopback"
"$grpc_bench" link "127.0.0.1:$(head -1 "$work/server_port")" "$turns"
