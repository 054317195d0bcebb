#!/usr/bin/env bash
# A 1 GiB response streamed to its body file by the send pipeline, next to `curl -o` of the same
# URL from the same local server: wall time and peak memory of each whole process, interleaved.
# Usage: bench/send_big_bench.sh [BYTES] (default 1073741824). Needs `build/bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
bytes="${1:-1073741824}"
bench=build/bench/quib_send_bench
out="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$out"' EXIT
"$bench" serve >"$out/port" &
server=$!
for _ in $(seq 50); do [ -s "$out/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$out/port")/bytes/$bytes"
for round in 1 2 3; do
  for side in pipeline curl; do
    if [ "$side" = pipeline ]; then
      cmd=("$bench" big "$url")
    else
      cmd=(curl -s -o "$out/body" "$url")
    fi
    /usr/bin/time -f "$side round $round: %e s wall, %M KB peak" "${cmd[@]}" >/dev/null
    rm -f "$out/body"
  done
done
