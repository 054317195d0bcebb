#!/usr/bin/env bash
# The first call to a new server through a running copy: `quib grpc` of a small unary call (the
# echo server's `Say`) timed as a whole process. For each side in turn, a fresh copy; one call to
# a first server, not counted (the copy's pool compiled, its channel made, its gRPC process
# started); then, for each of NEW other servers, a pause of PAUSE s (a user's next call: what the
# copy starts between calls has started), the first call to that server (counted) and a second
# one (counted apart: a server already called). The sides take turns, their order rotating round
# by round; the servers are `quib_grpc_bench serve` (QUIB_GRPC_BENCH, default build/'s).
#
#   bench/grpc_first_call.sh [ROUNDS, default 5] [NEW, default 3] [PAUSE, default 0.5] SIDE...
#
# A SIDE is NAME=BUILD_DIR (default: now=build). Prints a line per side and round, then the
# medians per side and the first call's difference from the first side's, round by round.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
fresh=${2:-3}
pause=${3:-0.5}
shift $(( $# > 3 ? 3 : $# ))
sides=("$@")
[ ${#sides[@]} -gt 0 ] || sides=(now=build)
grpc_bench=${QUIB_GRPC_BENCH:-build/bench/quib_grpc_bench}
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
work=$(mktemp -d)
app=""
servers=()
source bench/running_copy.sh
stop_all() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
  for pid in ${servers[@]+"${servers[@]}"}; do kill -9 "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }; done
  rm -rf "$work"
}
trap stop_all EXIT
ports=()
for i in $(seq 0 "$fresh"); do
  "$grpc_bench" serve >"$work/port$i" &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$work/port$i" ] && break; sleep 0.1; done
  ports+=("$(head -1 "$work/port$i")")
done
seconds() { date +%s.%N; }
timed() {  # request id; prints the seconds `quib grpc` took
  local start printed
  start=$(seconds)
  printed=$("$program" grpc "$1" --proto "$proto" </dev/null | wc -c)
  [ "$printed" -gt 0 ] || { echo "quib grpc $1 printed nothing" >&2; exit 1; }
  awk -v a="$start" -v b="$(seconds)" 'BEGIN {printf "%.4f", b - a}'
}

one_side() {  # name, build dir
  local name=$1 i firsts=() seconds_=()
  program=$2/shell/quib-app/quib
  rm -rf "$work/data" "$work/state"
  start_copy
  "$program" call models_upsert '{"model":{"model":"workspace","id":"wk_first","name":"First"}}' >/dev/null
  for i in $(seq 0 "$fresh"); do
    "$program" call models_upsert "{\"model\":{\"model\":\"grpc_request\",\"id\":\"gr_first$i\",\"workspaceId\":\"wk_first\",\"url\":\"127.0.0.1:${ports[$i]}\",\"service\":\"quib.test.Echo\",\"method\":\"Say\",\"message\":\"{\\\"text\\\": \\\"hello\\\"}\"}}" >/dev/null
  done
  timed gr_first0 >/dev/null
  for i in $(seq 1 "$fresh"); do
    sleep "$pause"
    firsts+=("$(timed "gr_first$i")")
    seconds_+=("$(timed "gr_first$i")")
  done
  kill "$app"; wait "$app" 2>/dev/null || true; app=""
  echo "$name: first calls ${firsts[*]}; second calls ${seconds_[*]}"
}

for round in $(seq 0 $((rounds - 1))); do
  for i in $(seq 0 $((${#sides[@]} - 1))); do
    spec=${sides[$(( (i + round) % ${#sides[@]} ))]}
    one_side "${spec%%=*}" "${spec#*=}"
  done
done | tee "$work/lines"
echo "== medians over $rounds rounds of $fresh new servers each"
names=()
for spec in "${sides[@]}"; do names+=("${spec%%=*}"); done
python3 - "$work/lines" "${names[@]}" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, rest = line.split(": ", 1)
    first, second = rest.split(";")
    rows.setdefault(name, []).append(([float(x) for x in first.split()[2:]], [float(x) for x in second.split()[2:]]))
base = sys.argv[2]
for name in sys.argv[2:]:
    firsts = [x for r in rows[name] for x in r[0]]
    seconds = [x for r in rows[name] for x in r[1]]
    diffs = [statistics.median(r[0]) - statistics.median(b[0]) for r, b in zip(rows[name], rows[base])]
    print(f"{name}: first call {statistics.median(firsts) * 1e3:.1f} ms ({min(firsts) * 1e3:.1f}-{max(firsts) * 1e3:.1f}), "
          f"second call {statistics.median(seconds) * 1e3:.1f} ms; first call - {base}'s {statistics.median(diffs) * 1e3:+.1f} ms "
          f"({min(diffs) * 1e3:+.1f} to {max(diffs) * 1e3:+.1f}) round by round")
PY
