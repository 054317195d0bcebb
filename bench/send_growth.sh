#!/usr/bin/env bash
# What a running copy keeps per send: N sends (stored or unsaved) of a small body from a local
# server, called over the IPC WebSocket the way the front end calls them (Node stands in for it),
# eight at a time; the copy's resident memory (VmRSS) before, right after and after an idle
# spell, and the warnings one late cancel event gives.
#
#   bench/send_growth.sh [BUILD_DIR] [SENDS] [stored|unsaved] [SECONDS_IDLE]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
sends="${2:-5000}"
mode="${3:-unsaved}"
idle="${4:-5}"
program="$build/shell/quib-app/quib"
[ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
source bench/running_copy.sh
start_copy
workspace=$("$program" call models_upsert '{"model":{"model":"workspace","name":"Bench"}}' | tr -d '"')
rss() { awk '/VmRSS/ {print $2}' "/proc/$app/status"; }
cat >"$work/sends.mjs" <<'JS'
import { readFileSync } from "node:fs";
import http from "node:http";
const [file, workspace, total, mode] = process.argv.slice(2);
const { port, token } = JSON.parse(readFileSync(file, "utf8"));
const server = http.createServer((req, res) => res.end("small body"));
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const url = `http://127.0.0.1:${server.address().port}/`;
const ws = new WebSocket(`ws://127.0.0.1:${port}/?token=${token}&window=main_0`);
await new Promise((ok) => (ws.onopen = ok));
let next = 1;
const waiting = new Map();
ws.onmessage = (m) => {
  const reply = JSON.parse(m.data);
  if (reply.id && waiting.has(reply.id)) { waiting.get(reply.id)(reply); waiting.delete(reply.id); }
};
const rpc = (cmd, payload) => new Promise((ok) => {
  const id = next++;
  waiting.set(id, ok);
  ws.send(JSON.stringify({ id, cmd: "rpc", args: { cmd, payload } }));
});
let requestId = "";
if (mode === "stored") {
  const made = await rpc("models_upsert", { model: { model: "http_request", workspaceId: workspace, name: "R", url } });
  requestId = typeof made.ok === "string" ? made.ok : made.ok.id;
}
let done = 0, failed = 0;
const one = async () => {
  while (done < Number(total)) {
    done++;
    const reply = mode === "stored"
      ? await rpc("cmd_send_http_request", { requestId })
      : await rpc("cmd_send_ephemeral_request", { request: { model: "http_request", workspaceId: workspace, url } });
    if (reply.error !== undefined) failed++;
  }
};
await Promise.all(Array.from({ length: 8 }, one));
process.stdout.write(`${done} ${failed}\n`);
ws.close();
server.close();
JS
before=$(rss)
read -r done failed < <(node --experimental-websocket --no-warnings "$work/sends.mjs" "$QUIB_DATA_DIR/ipc.json" "$workspace" "$sends" "$mode")
after=$(rss)
sleep "$idle"
idled=$(rss)
warnings_before=$(grep -c 'Failed to send cancel event' "$work/app.log" || true)
"$program" call models_get_settings '{}' >/dev/null
node --experimental-websocket --no-warnings -e '
const { port, token } = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const ws = new WebSocket(`ws://127.0.0.1:${port}/?token=${token}&window=main_0`);
ws.onopen = () => { ws.send(JSON.stringify({ event: "cancel_http_response_", payload: null }));
  ws.send(JSON.stringify({ id: 1, cmd: "rpc", args: { cmd: "models_get_settings", payload: {} } })); };
ws.onmessage = (m) => { if (m.data.startsWith("{\"id\":1,")) ws.close(); };' "$QUIB_DATA_DIR/ipc.json"
warnings=$(( $(grep -c 'Failed to send cancel event' "$work/app.log" || true) - warnings_before ))
echo "$mode sends: $done ($failed failed); RSS $((before / 1024)) MB before, $((after / 1024)) MB after," \
  "$((idled / 1024)) MB after ${idle} s idle: $(( (after - before) * 1024 / (done > 0 ? done : 1) )) bytes a send;" \
  "one late bare cancel: $warnings warnings"
