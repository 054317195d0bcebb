#!/usr/bin/env bash
# Installs the build tree given into a new prefix and runs the installed `quib` from another
# directory, on a data directory of its own: its version, then an in-process import of a curl
# command, which runs a bundled plugin on the pinned Node.js through the plugin runtime; and the
# gRPC library's process laid out beside it, which runs (and ends at once under a parent that
# did not start it).
set -euo pipefail
build_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; exit 1; }
mkdir "$scratch/elsewhere"
cd "$scratch/elsewhere"
export QUIB_DATA_DIR="$scratch/data" XDG_STATE_HOME="$scratch/state" XDG_CONFIG_HOME="$scratch/config"
export QUIB_UPDATE_ENDPOINT=http://127.0.0.1:9 QUIB_NOTIFICATIONS_URL=http://127.0.0.1:9
export QUIB_PLUGIN_REGISTRY_URL=http://127.0.0.1:9
quib="$scratch/prefix/bin/quib"
version=$("$quib" --version)
[[ "$version" == *[0-9].[0-9]* ]] || { echo "quib --version printed: $version"; exit 1; }
echo "curl http://127.0.0.1:9/installed" >request.txt
plan=$("$quib" call cmd_import_data '{"filePaths":["request.txt"],"urls":[],"destination":{"type":"new_workspace"}}')
[[ "$plan" == *'"importer":"@quib/importer-curl"'* && "$plan" == *'http://127.0.0.1:9/installed'* ]] ||
  { echo "the import answered: $plan"; exit 1; }
host="$scratch/prefix/lib/quib/vendored/grpc/quib-grpc-host"
status=0
"$host" 1 3>/dev/null || status=$?
[ "$status" = 2 ] || { echo "the installed gRPC host ended with $status, not 2"; exit 1; }
echo "installed quib ($version) ran from $PWD"
