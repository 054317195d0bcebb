#!/usr/bin/env bash
# `quib call cmd_format_json` on a 20 MB document against a running copy, next to `jq .` and the
# formatter alone as a program (quib_format_json), each a whole process with its output to
# /dev/null, in turn (A B C A B C ...) for ROUNDS rounds (default 7). Prints each one's median
# and the medians of the per-round ratios to jq, the floor. The call carries the document as the
# request's `text` (escaped, as a front end sends it) and answers the formatted text as a JSON
# string. Times with bash's $EPOCHREALTIME, so no timer process is counted.
#
#   bench/format_call_bench.sh [BUILD_DIR] [ROUNDS]     (needs jq: apt-get install jq)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-7}"
program="$build/shell/quib-app/quib"
alone="$build/bench/quib_format_json"
for needed in "$program" "$alone"; do
  [ -x "$needed" ] || { echo "build $needed first" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 2; }
source bench/running_copy.sh

# The document of format_json_bench.sh, and the request that carries it.
python3 bench/format_json_doc.py "$work/doc.json" "$work/request.json"
echo "document: $(stat -c %s "$work/doc.json") bytes, request: $(stat -c %s "$work/request.json") bytes"

start_copy
"$program" call cmd_format_json @"$work/request.json" >/dev/null  # warm-up

micros() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
: >"$work/times"
for _ in $(seq "$rounds"); do
  a0=$(micros); "$program" call cmd_format_json @"$work/request.json" >/dev/null; a1=$(micros)
  b0=$(micros); jq . "$work/doc.json" >/dev/null; b1=$(micros)
  c0=$(micros); "$alone" "$work/doc.json" >/dev/null; c1=$(micros)
  echo "$((a1 - a0)) $((b1 - b0)) $((c1 - c0))" >>"$work/times"
done
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
call_ms=$(cut -d' ' -f1 "$work/times" | median)
jq_ms=$(cut -d' ' -f2 "$work/times" | median)
alone_ms=$(cut -d' ' -f3 "$work/times" | median)
call_ratio=$(awk '{printf "%.4f\n", $1 / $2}' "$work/times" | median)
alone_ratio=$(awk '{printf "%.4f\n", $3 / $2}' "$work/times" | median)
awk -v a="$call_ms" -v b="$jq_ms" -v c="$alone_ms" 'BEGIN {
  printf "quib call cmd_format_json: median %7.1f ms\n", a / 1000
  printf "jq .:                      median %7.1f ms\n", b / 1000
  printf "quib_format_json alone:    median %7.1f ms\n", c / 1000
}'
printf 'ratios to jq, medians of %d rounds: call %.3f, formatter alone %.3f\n' "$rounds" "$call_ratio" "$alone_ratio"
