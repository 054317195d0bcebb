#!/usr/bin/env bash
# A unary call of SIZE bytes each way (the echo server's `Say`, `quib_grpc_bench serve`) through
# a running copy, `quib grpc` timed as a whole process, and what the copy is left holding: for
# each side, in each round a fresh copy, one call to warm it up (timed apart: the first call on a
# new server, which starts its gRPC process), then CALLS counted calls; the copy's page faults
# over them (minflt in /proc/PID/stat), the resident memory of the copy and its gRPC processes
# together right after the last and 5 s later. The sides take turns, their order rotating round
# by round.
#
#   bench/grpc_unary_memory.sh [ROUNDS, default 5] [CALLS, default 5] [SIZE, default 4000000] SIDE...
#
# A SIDE is NAME=BUILD_DIR[,VAR=value...]: the copy of BUILD_DIR (or a `quib` program, an
# installed one), with those variables in its
# environment alone (default: now=build). The echo server is build/'s (QUIB_GRPC_BENCH).
# Prints one line per side and round, then medians per side. Needs jq.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
calls=${2:-5}
size=${3:-4000000}
shift $(( $# > 3 ? 3 : $# ))
sides=("$@")
[ ${#sides[@]} -gt 0 ] || sides=(now=build)
grpc_bench=${QUIB_GRPC_BENCH:-build/bench/quib_grpc_bench}
proto=$PWD/libs/quib-grpc/tests/support/proto/grpctest/echo.proto
work=$(mktemp -d)
app="" server=""
source bench/running_copy.sh
stop_all() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && { wait "$server" 2>/dev/null || true; }
  [ -n "$app" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
  rm -rf "$work"
}
trap stop_all EXIT
"$grpc_bench" serve >"$work/server_port" &
server=$!
for _ in $(seq 100); do [ -s "$work/server_port" ] && break; sleep 0.1; done
target=127.0.0.1:$(head -1 "$work/server_port")
text=$(head -c "$size" /dev/zero | tr '\0' x)
printf '{"model":{"model":"grpc_request","id":"gr_big","workspaceId":"wk_big","url":"%s","service":"quib.test.Echo","method":"Say","message":"{\\"text\\": \\"%s\\"}"}}' \
  "$target" "$text" >"$work/request.json"
unset text
minflt() { awk '{print $10}' "/proc/$app/stat"; }
# The copy's and its quib-grpc-host children's.
rss_mb() {
  local pids=("$app") child
  for child in $(pgrep -P "$app" -x quib-grpc-host || true); do pids+=("$child"); done
  for child in "${pids[@]}"; do cat "/proc/$child/status"; done |
    awk '/^VmRSS/ {kb += $2} END {printf "%.0f", kb * 1024 / 1e6}'
}
seconds() { date +%s.%N; }

one_side() {  # name, build dir, env...
  local name=$1 build=$2 faults start took times=() printed first
  shift 2
  copy_env=("$@")
  program=$build
  [ -d "$build" ] && program=$build/shell/quib-app/quib
  rm -rf "$work/data" "$work/state"
  start_copy
  "$program" call models_upsert '{"model":{"model":"workspace","id":"wk_big","name":"Big"}}' >/dev/null
  "$program" call models_upsert "@$work/request.json" >/dev/null
  for call in $(seq 0 "$calls"); do
    [ "$call" = 1 ] && faults=$(minflt)
    start=$(seconds)
    printed=$("$program" grpc gr_big --proto "$proto" </dev/null | wc -c)
    took=$(awk -v a="$start" -v b="$(seconds)" 'BEGIN {printf "%.4f", b - a}')
    [ "$printed" -gt "$size" ] || { echo "$name: quib grpc printed $printed bytes" >&2; exit 1; }
    if [ "$call" = 0 ]; then first=$took; else times+=("$took"); fi
  done
  faults=$(( ($(minflt) - faults) / calls ))
  local after later
  after=$(rss_mb)
  sleep 5
  later=$(rss_mb)
  # QUIB_BENCH_SPLIT: the copy's own share, on standard error.
  [ -z "${QUIB_BENCH_SPLIT:-}" ] || echo "  ($name: the copy alone $(awk '/^VmRSS/ {printf "%.0f", $2 * 1024 / 1e6}' "/proc/$app/status") MB of $later)" >&2
  kill "$app"; wait "$app" 2>/dev/null || true; app=""
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  echo "$name: call $median s (${times[*]}), first call $first s, $faults page faults a call, RSS after $after MB, 5 s later $later MB"
}

for round in $(seq 0 $((rounds - 1))); do
  for i in $(seq 0 $((${#sides[@]} - 1))); do
    spec=${sides[$(( (i + round) % ${#sides[@]} ))]}
    name=${spec%%=*} rest=${spec#*=}
    IFS=, read -r -a parts <<<"$rest"
    one_side "$name" "${parts[@]}"
  done
done | tee "$work/lines"
echo "== medians over $rounds rounds of $calls calls, $size bytes each way; the time against the first side's, round by round"
names=()
for spec in "${sides[@]}"; do names+=("${spec%%=*}"); done
python3 - "$work/lines" "${names[@]}" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, rest = line.split(": ", 1)
    rows.setdefault(name, []).append([float(x) for x in re.findall(r"[0-9.]+", rest)])
first = sys.argv[2]
for name in sys.argv[2:]:
    pick = lambda i: statistics.median(r[i] for r in rows[name])
    ratios = [r[0] / f[0] for r, f in zip(rows[name], rows[first])]
    print(f"{name}: call {pick(0):.3f} s ({statistics.median(ratios):.2f}x {first}, {min(ratios):.2f}-{max(ratios):.2f}), "
          f"first call {pick(-5):.3f} s, {pick(-4):.0f} faults a call, RSS after {pick(-3):.0f} MB, 5 s later {pick(-1):.0f} MB")
PY
