#!/usr/bin/env bash
# Formats one 20 MB JSON document (compact, as bodies are sent) with the template-tolerant
# formatter, `jq .` and `python3 -m json.tool`, timing each whole process (start-up included,
# output to /dev/null), RUNS times in turn; prints each median and the formatter's ratios.
# The goal: the formatter faster than both.
#
#   bench/format_json_bench.sh [BUILD_DIR] [RUNS]     (needs jq: apt-get install jq)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${2:-5}"
cli="$build/bench/quib_format_json"
[ -x "$cli" ] || { echo "build $cli first (cmake --build $build --target quib_format_json)" >&2; exit 2; }
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 2; }

doc="$(mktemp --suffix=.json)"
trap 'rm -f "$doc"' EXIT
python3 bench/format_json_doc.py "$doc"
echo "document: $(stat -c %s "$doc") bytes"

# Median wall seconds of RUNS runs of one command.
median() {
  local times=() out
  out="$(mktemp)"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f %e -o "$out" "$@" >/dev/null 2>&1
    times+=("$(tail -n 1 "$out")")
  done
  rm -f "$out"
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

ours=$(median "$cli" "$doc")
jq_s=$(median jq . "$doc")
py_s=$(median python3 -m json.tool "$doc")
echo "format_json: ${ours}s   jq .: ${jq_s}s   python3 -m json.tool: ${py_s}s"
awk -v a="$ours" -v b="$jq_s" -v c="$py_s" \
  'BEGIN { printf "format_json / jq = %.3f   format_json / json.tool = %.3f\n", a / b, a / c }'
