#!/usr/bin/env bash
# A 1 GiB response streamed to its body file by the send pipeline, next to `curl -o` of the same
# URL from the same local server: wall time and peak memory of each whole process, interleaved,
# then the medians and their ratio.
# Usage: bench/send_big_bench.sh [BYTES] [ROUNDS] (default 1073741824 and 5). Needs `build/bench`
# (QUIB_SEND_BENCH names another build of quib_send_bench).
set -euo pipefail
cd "$(dirname "$0")/.."
bytes="${1:-1073741824}"
rounds="${2:-5}"
bench="${QUIB_SEND_BENCH:-build/bench/quib_send_bench}"
out="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$out"' EXIT
"$bench" serve >"$out/port" &
server=$!
for _ in $(seq 50); do [ -s "$out/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$out/port")/bytes/$bytes"
for round in $(seq "$rounds"); do
  for side in pipeline curl; do
    if [ "$side" = pipeline ]; then
      cmd=("$bench" big "$url")
    else
      cmd=(curl -s -o "$out/body" "$url")
    fi
    /usr/bin/time -f "$side %e %M" -a -o "$out/times" "${cmd[@]}" >/dev/null
    tail -n 1 "$out/times" | awk -v r="$round" '{printf "%s round %s: %s s wall, %s KB peak\n", $1, r, $2, $3}'
    rm -f "$out/body"
  done
done
median() { grep "^$1 " "$out/times" | awk '{print $'"$2"'}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
pipeline=$(median pipeline 2) curl=$(median curl 2)
echo "median wall: pipeline $pipeline s, curl -o $curl s, ratio pipeline / curl $(awk -v a="$pipeline" -v b="$curl" 'BEGIN {printf "%.2f", a / b}')"
echo "median peak: pipeline $(median pipeline 3) KB, curl -o $(median curl 3) KB"
