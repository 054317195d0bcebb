# Sourced by the scripts that time or check a running copy: the copy's data and state directories
# under $work, the copy ($program, set by the caller) started on them and waited for until it
# answers a call (start_copy), with $copy_env (an array of NAME=value, if set) added to its
# environment alone. A caller that sets $work itself cleans up itself; otherwise $work
# is a throw-away directory, gone with the copy when the script exits. Sets $app and $db.
if [ -z "${work:-}" ]; then
  work=$(mktemp -d)
  app=""
  stop_copy() {
    [ -n "$app" ] && kill "$app" 2>/dev/null && { wait "$app" 2>/dev/null || true; }
    rm -rf "$work"
  }
  trap stop_copy EXIT
fi
export QUIB_DATA_DIR=$work/data XDG_STATE_HOME=$work/state
# The background checks never reach the maker's services (the loopback discard port answers
# nothing), and keys stay in a file.
export QUIB_KEY_STORE=file QUIB_NOTIFICATIONS_URL=http://127.0.0.1:9 \
  QUIB_UPDATE_ENDPOINT="http://127.0.0.1:9/check/{{target}}/{{arch}}/{{current_version}}" \
  QUIB_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/api/v1/plugins
db=$QUIB_DATA_DIR/db.sqlite

start_copy() {
  rm -f "$QUIB_DATA_DIR/ipc.json"
  env ${copy_env[@]+"${copy_env[@]}"} "$program" >>"$work/app.log" 2>&1 &
  app=$!
  for _ in $(seq 400); do
    [ -f "$QUIB_DATA_DIR/ipc.json" ] && "$program" call models_get_settings '{}' >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "the copy did not start: see $work/app.log" >&2
  return 1
}
