# Sourced by the benchmarks that time a running copy: a throw-away directory ($work) with the
# copy's data and state directories, the copy ($program) started on it once it is ready to be
# called (start_copy), and both gone when the script exits. The caller sets $program first.
work=$(mktemp -d)
app=""
stop_copy() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$work"
}
trap stop_copy EXIT
export QUIB_DATA_DIR=$work/data XDG_STATE_HOME=$work/state

start_copy() {
  "$program" >"$work/app.log" 2>&1 &
  app=$!
  for _ in $(seq 400); do [ -f "$QUIB_DATA_DIR/ipc.json" ] && return 0; sleep 0.05; done
  echo "the copy did not start: see $work/app.log" >&2
  return 1
}
