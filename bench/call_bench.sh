#!/usr/bin/env bash
# `quib call models_get_settings` against a running copy next to one small `curl` request to a
# local HTTP server, both as whole processes, in turn (A B A B ...) for ROUNDS rounds (default
# 50). Prints each one's median wall time and the median of the per-round ratios. Uses a
# throw-away data directory; times with bash's $EPOCHREALTIME, so no timer process is counted.
# With `in-process` as a second argument no copy runs: each `quib call` runs the command itself
# on the data directory, which the warm-up call has made (a used directory).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
rounds=${1:-50}
mode=${2:-running}
work=$(mktemp -d)
app=""
server=""
cleanup() {
  # A killed child's wait answers 143; the script's own status is the run's, not the clean-up's.
  [ -n "$app" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
  [ -n "$server" ] && kill "$server" 2>/dev/null && { wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
export QUIB_DATA_DIR=$work/data XDG_STATE_HOME=$work/state

if [ "$mode" != in-process ]; then
  "$program" >"$work/app.log" 2>&1 &
  app=$!
fi
mkdir -p "$work/www"
echo small >"$work/www/index.txt"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  { [ -z "$app" ] || [ -f "$QUIB_DATA_DIR/ipc.json" ]; } && grep -q 'port' "$work/server.log" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)
url="http://127.0.0.1:$port/index.txt"
"$program" call models_get_settings '{}' >/dev/null 2>&1  # warm-up
curl -s -o /dev/null "$url"

micros() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
: >"$work/times"
for _ in $(seq "$rounds"); do
  a0=$(micros); "$program" call models_get_settings '{}' >/dev/null 2>&1; a1=$(micros)
  b0=$(micros); curl -s -o /dev/null "$url"; b1=$(micros)
  echo "$((a1 - a0)) $((b1 - b0))" >>"$work/times"
done
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
call_ms=$(cut -d' ' -f1 "$work/times" | median)
curl_ms=$(cut -d' ' -f2 "$work/times" | median)
ratio=$(awk '{printf "%.4f\n", $1 / $2}' "$work/times" | median)
awk -v a="$call_ms" -v b="$curl_ms" -v m="$([ -n "$app" ] && echo running copy || echo in-process)" 'BEGIN {
  printf "quib call (%s): median %.2f ms\n", m, a / 1000
  printf "curl, one small request:  median %.2f ms\n", b / 1000
}'
printf 'ratio quib/curl, median of %d rounds: %.2f\n' "$rounds" "$ratio"
