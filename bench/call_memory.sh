#!/usr/bin/env bash
# Peak memory of the `quib call` process itself (/usr/bin/time's maximum resident set) on both
# roads, in-process (no copy runs) and through a running copy:
#   - a payload of about 73 MB of distinct members the command does not read
#     (`cmd_format_json` with its `text` and millions of stray members), once on each road;
#   - one request record of about 12 MB stored with `models_upsert` through the copy, RUNS times
#     (the copy broadcasts the change with the whole record to its windows).
# Each peak is printed beside the payload's size; the goal is at most about twice the payload
# plus a fixed amount.
#
#   bench/call_memory.sh [BUILD_DIR] [RUNS]   (default build and 14)
#
# Check build, shared 15-core machine, before (f4660b4) and after this script came:
#   stray members, 73 MB: in-process 527 MB (7.22x) -> 104 MB (1.42x); through the copy 78 MB
#   (1.06x) both; one 12 MB record through the copy, 14 runs: most 80 MB (6.63x) -> 17 MB (1.39x)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${2:-14}"
program="$build/shell/quib-app/quib"
[ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
source bench/running_copy.sh

stray="$work/stray.json"
record="$work/record.json"
python3 - "$stray" "$record" <<'PY'
import sys
stray, record = sys.argv[1], sys.argv[2]
with open(stray, "w") as f:
    f.write('{"text":"{}"')
    i = 0
    size = 0
    while size < 73_000_000:
        member = ',"stray_member_%08d":%d' % (i, i)
        f.write(member)
        size += len(member)
        i += 1
    f.write("}")
body = "x" * 12_000_000
with open(record, "w") as f:
    f.write('{"model":{"model":"http_request","id":"rq_big","workspaceId":"wk_mem","url":"http://127.0.0.1:9/",'
            '"bodyType":"text/plain","body":{"text":"%s"}}}' % body)
PY

peak_kb() { /usr/bin/time -f "%M" -o "$work/peak" "$program" call "$@" >/dev/null 2>"$work/call.err" || {
  cat "$work/call.err" >&2; return 1; }; cat "$work/peak"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.0f MB", k * 1024 / 1e6}'; }
ratio() { awk -v k="$1" -v b="$2" 'BEGIN {printf "%.2fx", k * 1024 / b}'; }
stray_bytes=$(stat -c %s "$stray")
record_bytes=$(stat -c %s "$record")

"$program" call models_upsert '{"model":{"model":"workspace","id":"wk_mem","name":"Memory"}}' >/dev/null 2>&1
in_process=$(peak_kb cmd_format_json "@$stray")
start_copy
through_copy=$(peak_kb cmd_format_json "@$stray")
echo "stray members, $stray_bytes bytes: in-process $(mb "$in_process") ($(ratio "$in_process" "$stray_bytes")), through the copy $(mb "$through_copy") ($(ratio "$through_copy" "$stray_bytes"))"

: >"$work/records"
for _ in $(seq "$runs"); do peak_kb models_upsert "@$record" >>"$work/records"; done
sort -n "$work/records" | awk -v b="$record_bytes" -v n="$runs" '{v[NR]=$1} END {
  printf "one record of %d bytes through the copy, %d runs: least %.0f MB, median %.0f MB, most %.0f MB (%.2fx)\n",
    b, n, v[1] * 1024 / 1e6, v[int((NR + 1) / 2)] * 1024 / 1e6, v[NR] * 1024 / 1e6, v[NR] * 1024 / b }'
