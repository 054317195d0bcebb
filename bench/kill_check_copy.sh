# Shared by the SIGKILL checks (sourced): a running copy of the program on a data directory of
# the check's own, started and waited for until it answers.
# Expects $program and $work; sets $app, $QUIB_DATA_DIR, $XDG_STATE_HOME and $db.
export QUIB_DATA_DIR=$work/data XDG_STATE_HOME=$work/state
db=$QUIB_DATA_DIR/db.sqlite

start_app() {
  rm -f "$QUIB_DATA_DIR/ipc.json"
  "$program" >>"$work/app.log" 2>&1 &
  app=$!
  for _ in $(seq 400); do
    [ -f "$QUIB_DATA_DIR/ipc.json" ] && "$program" call models_get_settings '{}' >/dev/null 2>&1 && return
    sleep 0.05
  done
  echo "the program did not start" >&2
  exit 1
}

# Starts the copy again (its start-up maintenance runs) and stops it.
restart_once() {
  start_app
  kill "$app"
  wait "$app" 2>/dev/null || true
  app=""
}

failed=0
check() {  # name, value, expected
  if [ "$2" = "$3" ]; then echo "ok   $1: $2"; else echo "FAIL $1: $2, expected $3"; failed=1; fi
}
