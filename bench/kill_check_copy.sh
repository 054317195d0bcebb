# Shared by the SIGKILL checks (sourced, after they set $program and $work): the running copy of
# bench/running_copy.sh, started again once to run its start-up maintenance, and a line per check.
source bench/running_copy.sh

# Starts the copy again (its start-up maintenance runs) and stops it.
restart_once() {
  start_copy || exit 1
  kill "$app"
  wait "$app" 2>/dev/null || true
  app=""
}

# The EXIT trap of the stream scripts: the copy stopped, the servers killed (they hold nothing to
# save, and the gRPC one does not end on SIGTERM), $work removed.
stop_copy_and_servers() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
  for pid in "${ws_server:-}" "${grpc_server:-}"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null || true; }
  done
  rm -rf "$work"
}

# Starts a benchmark's server (`PROGRAM serve`, its port on the first line); its process is $!.
serve() {  # program, port file
  "$1" serve >"$2" &
  for _ in $(seq 100); do [ -s "$2" ] && return; sleep 0.1; done
  echo "$1 did not start" >&2
  exit 1
}

# The stream scripts' servers: `WS_BENCH serve` and `GRPC_BENCH serve`, their ports in
# $work/ws_port and $work/grpc_port, their processes $ws_server and $grpc_server.
serve_streams() {  # ws bench, grpc bench
  serve "$1" "$work/ws_port"
  ws_server=$!
  serve "$2" "$work/grpc_port"
  grpc_server=$!
}

failed=0
check() {  # name, value, expected
  if [ "$2" = "$3" ]; then echo "ok   $1: $2"; else echo "FAIL $1: $2, expected $3"; failed=1; fi
}

# Each loop sends its own requests, a new one every 15 sends, so that no reply is pruned from the
# history (20 a request) and every one can be looked for afterwards. Needs $base and call.
send_loop() {
  local loop=$1 path=$2 n=0 request response
  while true; do
    request="rq_kill${loop}x$((n / 15))"
    call models_upsert "{\"model\":{\"model\":\"http_request\",\"id\":\"$request\",\"workspaceId\":\"wk_kill\",\"method\":\"GET\",\"url\":\"$base$path\"}}" >/dev/null || return 0
    response=$(call cmd_send_http_request "{\"requestId\":\"$request\"}") || return 0
    echo "$response" | jq -r 'select(.state == "closed" and .error == null) | .id' >>"$work/replied"
    n=$((n + 1))
  done
}

# The loops ($loops) are stopped first, each with the call it has in flight (a job is its own
# process group), so that no call finds the copy gone and runs in-process instead, nor hangs up
# and so cancels its send before the copy dies mid-send; then the copy is killed, then the loops.
kill_copy_and_loops() {
  for pid in "${loops[@]}"; do kill -STOP -- "-$pid" 2>/dev/null || true; done
  kill -9 "$app"
  for pid in "${loops[@]}"; do kill -9 -- "-$pid" 2>/dev/null || true; done
  wait "$app" 2>/dev/null || true
  app=""
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}

# Every send whose reply came back before the kill (in $work/replied) is there after it, with its
# timeline and its closing journal row.
check_replied_sends() {
  local replied ids
  replied=$(grep -c . "$work/replied" || true)
  ids=$(sed "s/.*/'&'/" "$work/replied" | paste -sd, -)
  check "replied sends found" "$(sqlite3 "$db" "SELECT COUNT(*) FROM http_responses WHERE id IN (${ids:-''})")" "$replied"
  check "replied sends with their timeline" \
    "$(sqlite3 "$db" "SELECT COUNT(DISTINCT response_id) FROM http_response_events WHERE response_id IN (${ids:-''})")" "$replied"
  check "replied sends' closing journal rows" \
    "$(sqlite3 "$db" "SELECT COUNT(DISTINCT model_id) FROM model_changes WHERE model = 'http_response' AND model_id IN (${ids:-''}) AND json_extract(payload, '\$.model.state') = 'closed'")" "$replied"
}
