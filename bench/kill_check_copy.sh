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

failed=0
check() {  # name, value, expected
  if [ "$2" = "$3" ]; then echo "ok   $1: $2"; else echo "FAIL $1: $2, expected $3"; failed=1; fi
}
