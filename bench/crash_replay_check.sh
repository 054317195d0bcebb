#!/usr/bin/env bash
# Every crash point of a run, replayed: a running copy with bench/crash_replay_recorder.c loaded
# (every write, sync, truncation and removal of its SQLite files recorded with its bytes) applies
# a sync of 3,000 new records, stops cleanly, starts again, rewrites those 3,000 records, fails an
# apply of 3,000 more half way (rolled back), applies 3,000 of another workspace, sits idle and is
# killed with SIGKILL. Then bench/crash_replay.py rebuilds the files as a process crash at each of
# many cut points would have left them (SPREAD evenly over the run, each answer, both sides of
# each commit frame) and checks each: integrity ok, each answered transaction whole once answered
# and otherwise whole or absent (what WAL with `synchronous = NORMAL` promises for a process
# crash), and nothing of the rolled-back one. The replay must end in the files the kill left, and
# the copy started on those must hold every record.
# Usage: bench/crash_replay_check.sh [SECONDS idle before the kill, default 3] [SPREAD, default
# 100]. Needs the program (build/ by default, QUIB=... for another), cc, python3, sqlite3 and jq.
# Exits 0 when every check holds.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${QUIB:-build/shell/quib-app/quib}
idle=${1:-3}
spread=${2:-100}
source bench/kill_check_copy.sh  # $work, gone at exit

cc -O2 -Wall -shared -fPIC -o "$work/recorder.so" bench/crash_replay_recorder.c -lpthread
mkdir -p "$QUIB_DATA_DIR"
copy_env=(LD_PRELOAD="$work/recorder.so" CRASH_RECORD_LOG="$work/ops.log"
          CRASH_RECORD_DIR="$(realpath "$QUIB_DATA_DIR")")
: >"$work/ops.log"

# A workspace's file and 3,000 request files in a directory, names and descriptions by `tag`.
write_files() {  # directory, workspace, tag
  python3 - "$@" <<'EOF'
import json, os, sys
directory, workspace, tag = sys.argv[1:4]
os.makedirs(directory, exist_ok=True)
with open(f"{directory}/quib.{workspace}.json", "w") as f:
    json.dump({"model": "workspace", "id": workspace, "name": workspace}, f)
for i in range(3000):
    with open(f"{directory}/quib.rq_{workspace}x{i}.json", "w") as f:
        json.dump({"model": "http_request", "id": f"rq_{workspace}x{i}", "workspaceId": workspace,
                   "name": f"{tag} {i}", "url": f"http://127.0.0.1:9/{i}",
                   "description": tag + "d" * (300 + 40 * len(tag))}, f)
EOF
}

acks=()
# Applies what the calculation finds for the workspace's directory and notes, once answered, the
# log's size with the query that tells the transaction is there and its values without and with
# it. With `twice`, the last operation goes twice: the apply fails on it (its sync state's unique
# key) after writing the rest, and rolls back; its query must then give `absent` everywhere.
apply_sync() {  # calculation, directory, workspace, name, sql, absent, present[, twice]
  if [ "$1" = cmd_sync_calculate_fs ]; then
    "$program" call "$1" "{\"dir\":\"$2\"}" >"$work/ops.json"
  else
    "$program" call "$1" "{\"workspaceId\":\"$3\",\"syncDir\":\"$2\"}" >"$work/ops.json"
  fi
  jq -n --slurpfile ops "$work/ops.json" --arg dir "$2" --arg ws "$3" --arg twice "${8:-}" \
    '{workspaceId: $ws, syncDir: $dir, syncOps: ($ops[0] + (if $twice == "" then [] else [$ops[0][-1]] end))}' \
    >"$work/apply.json"
  local answer present=$7
  answer=$("$program" call cmd_sync_apply "@$work/apply.json" 2>&1) || true
  if [ -n "${8:-}" ]; then
    [[ "$answer" == *"UNIQUE constraint failed"* ]] || { echo "FAIL $4: the apply answered $answer" >&2; exit 1; }
    present=$6
  else
    [ "$answer" = null ] || { echo "FAIL $4: the apply answered $answer" >&2; exit 1; }
  fi
  acks+=("$(jq -n --arg name "$4" --argjson at "$(stat -c %s "$work/ops.log")" --arg sql "$5" \
    --arg absent "$6" --arg present "$present" '{name: $name, log_offset: $at, sql: $sql, absent: $absent, present: $present}')")
}
whole() {  # workspace: its requests, sync states and itself, counted
  echo "SELECT (SELECT COUNT(*) FROM http_requests WHERE workspace_id = '$1') || '/' ||
    (SELECT COUNT(*) FROM sync_states WHERE workspace_id = '$1') || '/' ||
    (SELECT COUNT(*) FROM workspaces WHERE id = '$1')"
}

write_files "$work/sync1" wk_crashone first
start_copy || exit 1
apply_sync cmd_sync_calculate_fs "$work/sync1" wk_crashone "the apply of 3,000 new records" \
  "$(whole wk_crashone)" 0/0/0 3000/3001/1
kill "$app"
wait "$app" 2>/dev/null || true

write_files "$work/sync1" wk_crashone second
start_copy || exit 1
apply_sync cmd_sync_calculate "$work/sync1" wk_crashone "the rewrite of those 3,000 records" \
  "SELECT COUNT(*) FROM http_requests WHERE workspace_id = 'wk_crashone' AND name LIKE 'second %'" 0 3000
write_files "$work/sync3" wk_crashbad rolled
apply_sync cmd_sync_calculate_fs "$work/sync3" wk_crashbad "the failed apply of 3,000 records" \
  "$(whole wk_crashbad)" 0/0/0 3000/3001/1 twice
write_files "$work/sync2" wk_crashtwo third
apply_sync cmd_sync_calculate_fs "$work/sync2" wk_crashtwo "the apply of 3,000 more" \
  "$(whole wk_crashtwo)" 0/0/0 3000/3001/1
sleep "$idle"
kill -9 "$app"
wait "$app" 2>/dev/null || true
app=""

mkdir "$work/final" "$work/replay"
for file in "$QUIB_DATA_DIR"/*.sqlite*; do cp "$file" "$work/final/"; done
printf '%s\n' "${acks[@]}" | jq -s . >"$work/acks.json"
replayed=0
python3 bench/crash_replay.py "$work/ops.log" "$work/acks.json" "$work/final" "$work/replay" "$spread" ||
  replayed=1
check "every cut point's state" "$replayed" 0

unset copy_env
restart_once
check "integrity_check after the restart" "$(sqlite3 "$db" 'PRAGMA integrity_check')" ok
check "records after the restart" \
  "$(sqlite3 "$db" "$(whole wk_crashone); $(whole wk_crashtwo); $(whole wk_crashbad); SELECT COUNT(*) FROM http_requests WHERE name LIKE 'second %'" | paste -sd' ')" \
  "3000/3001/1 3000/3001/1 0/0/0 3000"
exit "$failed"
