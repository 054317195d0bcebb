#!/usr/bin/env bash
# Memory of a large import against a running copy: an export document of 35,000 requests in 500
# folders (about 23 MB, written without indentation) is planned by `quib call
# cmd_import_data` with six importer plugins loaded (the two bundled ones and four that read the
# text as JSON and decline it, as importers of other formats do), then the plan is committed.
# Prints the peak and the resident memory left afterwards of the core and of the plugin runtime,
# each also as a ratio to the document's size (the floor: the document itself).
#
#   bench/import_memory.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
requests="${2:-35000}"
program="$build/shell/quib-app/quib"
[ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
source bench/running_copy.sh

doc="$work/export.json"
python3 - "$doc" "$requests" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
ts = "2024-05-01T10:00:00.000000"
ws = {"model": "workspace", "id": "wk_bench", "createdAt": ts, "updatedAt": ts, "name": "Bench",
      "description": "", "settingValidateCertificates": True, "settingFollowRedirects": True,
      "settingRequestTimeout": 0}
folders = [{"model": "folder", "id": f"fl_{f:06d}", "createdAt": ts, "updatedAt": ts, "workspaceId": "wk_bench",
            "folderId": None if f < 25 else f"fl_{f % 25:06d}", "name": f"Folder {f}", "description": "",
            "sortPriority": float(f)} for f in range(500)]
reqs = []
for i in range(n):
    reqs.append({"model": "http_request", "id": f"rq_{i:08d}", "createdAt": ts, "updatedAt": ts,
                 "workspaceId": "wk_bench", "folderId": f"fl_{i % 500:06d}", "authentication": {},
                 "authenticationType": None, "body": {"text": "{\n  \"id\": %d,\n  \"name\": \"item\"\n}" % i},
                 "bodyType": "application/json", "description": "",
                 "headers": [{"enabled": True, "name": "Accept", "value": "application/json"},
                             {"enabled": True, "name": "Authorization", "value": "Bearer ${[ token ]}"}],
                 "method": "POST" if i % 3 == 0 else "GET", "name": f"Request {i}", "sortPriority": float(i),
                 "url": f"https://api.example.com/v1/items/{i}?q=${{[ env ]}}", "urlParameters": []})
document = {"quibVersion": "2024.1.0", "quibSchema": 4, "timestamp": ts,
            "resources": {"workspaces": [ws], "environments": [], "folders": folders, "httpRequests": reqs,
                          "grpcRequests": [], "websocketRequests": []}}
with open(path, "w") as f:
    json.dump(document, f)
PY
doc_bytes=$(stat -c %s "$doc")

start_copy
call() { "$program" call "$@"; }

# Four more importers, each of which reads the text as another format would.
for k in 1 2 3 4; do
  dir="$work/importer-other-$k"
  mkdir -p "$dir"
  cat >"$dir/package.json" <<EOF
{"name": "importer-other-$k", "version": "1.0.0", "main": "index.js"}
EOF
  cat >"$dir/index.js" <<'EOF'
module.exports.plugin = {
  importer: {
    name: 'other',
    onImport(_ctx, { text }) {
      let document;
      try { document = JSON.parse(text); } catch { return null; }
      return document && document.otherFormat ? { resources: {} } : null;
    },
  },
};
EOF
  call cmd_plugins_install_from_directory "{\"directory\":\"$dir\"}" >/dev/null
done

runtime_pid() { pgrep -P "$app" -f plugin-runtime | head -1; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# A fresh peak for each process: writing 5 to clear_refs resets VmHWM.
echo 5 >"/proc/$app/clear_refs"
runtime=$(runtime_pid)
echo 5 >"/proc/$runtime/clear_refs"
core_idle=$(status_kb "$app" VmRSS)
runtime_idle=$(status_kb "$runtime" VmRSS)

start=${EPOCHREALTIME/./}
call cmd_import_data "{\"filePaths\":[\"$doc\"],\"urls\":[],\"destination\":{\"type\":\"new_workspace\"}}" >"$work/plan.json"
planned=${EPOCHREALTIME/./}
core_plan_peak=$(status_kb "$app" VmHWM)
runtime_peak=$(status_kb "$runtime" VmHWM)
python3 - "$work/plan.json" "$work/commit.json" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1]))
json.dump({"plan": plan}, open(sys.argv[2], "w"), separators=(",", ":"))
PY
echo 5 >"/proc/$app/clear_refs"
start_commit=${EPOCHREALTIME/./}
call cmd_commit_import "@$work/commit.json" >/dev/null
committed=${EPOCHREALTIME/./}
core_commit_peak=$(status_kb "$app" VmHWM)
sleep 2
core_after=$(status_kb "$app" VmRSS)
runtime_after=$(status_kb "$runtime" VmRSS)

mb() { awk -v k="$1" 'BEGIN {printf "%.0f MB", k * 1024 / 1e6}'; }
ratio() { awk -v k="$1" -v d="$doc_bytes" 'BEGIN {printf "%.2fx", k * 1024 / d}'; }
echo "document: $doc_bytes bytes, $requests requests"
echo "plan ($(( (planned - start) / 1000 )) ms), commit ($(( (committed - start_commit) / 1000 )) ms)"
printf '%-34s %10s %8s\n' "" "memory" "/ doc"
for row in "core idle:$core_idle" "core peak, plan:$core_plan_peak" "core peak, commit:$core_commit_peak" \
           "core after (2 s later):$core_after" "runtime idle:$runtime_idle" "runtime peak:$runtime_peak" \
           "runtime after:$runtime_after"; do
  printf '%-34s %10s %8s\n' "${row%%:*}" "$(mb "${row##*:}")" "$(ratio "${row##*:}")"
done
