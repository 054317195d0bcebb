#!/usr/bin/env bash
# Starts the program again and again with a plugin runtime that ends at once (the stand-in for a
# Node.js that cannot run), and counts the starts that do not answer a call and stop cleanly.
# Usage: bench/start_without_runtime.sh [BUILD_DIR] [STARTS]   (default build-h, 50)
# The program finds its runtime beside its executable, so the script links the executables into a
# directory of its own (same file system as the build) whose vendored/node/quibnode ends at once.
set -euo pipefail
build=${1:-build-h}
starts=${2:-50}
built=$build/shell/quib-app
work=$(mktemp -d "$build/start-without-runtime.XXXXXX")
app=""
trap '[ -n "$app" ] && kill -9 "$app" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/bin/vendored/node"
ln "$built/quib" "$built/quib-app" "$work/bin/"
for part in plugin-runtime plugins protoc; do ln -s "$(readlink -f "$built/vendored/$part")" "$work/bin/vendored/$part"; done
printf '#!/bin/sh\nexit 1\n' >"$work/bin/vendored/node/quibnode"
chmod +x "$work/bin/vendored/node/quibnode"
program=$work/bin/quib
source bench/running_copy.sh

failed=0
for n in $(seq "$starts"); do
  rm -rf "$QUIB_DATA_DIR"
  if ! start_copy 2>/dev/null; then
    wait "$app" 2>/dev/null && code=0 || code=$?
    echo "start $n: no answer (exit $code)"
    failed=$((failed + 1))
    app=""
    continue
  fi
  kill "$app"
  wait "$app" && code=0 || code=$?
  app=""
  if [ "$code" != 0 ]; then
    echo "start $n: exit $code"
    failed=$((failed + 1))
  fi
done
grep -c 'state not managed' "$work/app.log" | sed 's/^/aborts for a missing state: /' || true
echo "$failed of $starts starts failed"
[ "$failed" = 0 ]
