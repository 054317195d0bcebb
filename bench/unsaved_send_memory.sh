#!/usr/bin/env bash
# An unsaved send (cmd_send_ephemeral_request) of a gzip body that decodes to 64 MiB, called over
# the IPC WebSocket the way the front end calls it (Node's WebSocket stands in for it: `quib call`
# reads at most 16 MiB a message): the reply's size and the running copy's peak resident memory
# (VmHWM) before and after. The reply lists the body one number per byte, about 3.5 times the
# body; the goal is a peak under three times the reply.
# Usage: bench/unsaved_send_memory.sh [BYTES] (default 67108864). Needs `build` and Node 20.
set -euo pipefail
cd "$(dirname "$0")/.."
bytes="${1:-67108864}"
quib="$PWD/build/shell/quib-app/quib"
bench="$PWD/build/bench/quib_send_bench"
out="$(mktemp -d)"
server=""
app=""
trap '[ -n "$app" ] && kill "$app" 2>/dev/null; [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$out"' EXIT
export QUIB_DATA_DIR="$out/data" XDG_STATE_HOME="$out/state" HOME="$out"
"$bench" serve >"$out/port" &
server=$!
for _ in $(seq 50); do [ -s "$out/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$out/port")/gzip/$bytes"
"$quib" >"$out/app.log" 2>&1 &
app=$!
for _ in $(seq 200); do [ -s "$out/data/ipc.json" ] && break; sleep 0.05; done
workspace=$("$quib" call models_upsert '{"model":{"model":"workspace","name":"Bench"}}' | tr -d '"')
peak() { awk '/VmHWM/ {print $2}' "/proc/$app/status"; }
before=$(peak)
cat >"$out/call.mjs" <<'JS'
import { readFileSync } from "node:fs";
const [file, payload] = process.argv.slice(2);
const { port, token } = JSON.parse(readFileSync(file, "utf8"));
const ws = new WebSocket(`ws://127.0.0.1:${port}/?token=${token}&window=main_0`);
ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "rpc", args: { cmd: "cmd_send_ephemeral_request", payload: JSON.parse(payload) } }));
ws.onmessage = (message) => {
  if (!message.data.startsWith('{"id":1,')) return;
  process.stdout.write(message.data);
  ws.close();
};
JS
start=$(date +%s.%N)
node --experimental-websocket --no-warnings "$out/call.mjs" "$out/data/ipc.json" \
  "{\"request\":{\"model\":\"http_request\",\"workspaceId\":\"$workspace\",\"url\":\"$url\"}}" >"$out/reply"
end=$(date +%s.%N)
after=$(peak)
reply=$(stat -c %s "$out/reply")
awk -v b="$bytes" -v r="$reply" -v p0="$before" -v p1="$after" -v t="$(echo "$end - $start" | bc)" 'BEGIN {
  printf "body %d bytes decoded; reply %.1f MB in %.2f s\n", b, r / 1e6, t
  printf "running copy peak: %.1f MB before, %.1f MB after: %.2f times the reply\n", p0 * 1024 / 1e6, p1 * 1024 / 1e6, p1 * 1024 / r
}'
