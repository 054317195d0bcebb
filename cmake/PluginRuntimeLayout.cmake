# The companion files the application finds beside its executable (its resource directory):
#   vendored/node/quibnode      -> the system's Node.js
#   vendored/plugin-runtime     -> plugin-runtime/ of this repository (index.cjs)
#   vendored/plugins            -> the bundled plugins (QUIB_BUNDLED_PLUGINS_DIR)
# laid out as symbolic links at configure time, so edits to the runtime need no rebuild.
find_program(QUIB_NODE_PROGRAM NAMES node nodejs REQUIRED)
# No plugin ships with the application yet; the test plugins stand in, so that a started
# application shows template functions, an authentication scheme and an importer at work.
set(QUIB_BUNDLED_PLUGINS_DIR "${PROJECT_SOURCE_DIR}/plugin-runtime/tests/fixtures/plugins"
    CACHE PATH "Directory whose sub-directories are the plugins bundled with the application")

function(quib_lay_out_plugin_runtime dir)
  file(MAKE_DIRECTORY "${dir}/vendored/node")
  file(CREATE_LINK "${QUIB_NODE_PROGRAM}" "${dir}/vendored/node/quibnode" SYMBOLIC)
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/plugin-runtime" "${dir}/vendored/plugin-runtime" SYMBOLIC)
  file(CREATE_LINK "${QUIB_BUNDLED_PLUGINS_DIR}" "${dir}/vendored/plugins" SYMBOLIC)
endfunction()
