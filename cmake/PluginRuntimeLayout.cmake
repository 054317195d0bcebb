# The companion files the application finds beside its executable (its resource directory):
#   vendored/node/quibnode      -> the pinned Node.js (below)
#   vendored/plugin-runtime     -> plugin-runtime/ of this repository (index.cjs)
#   vendored/plugins            -> the bundled plugins (QUIB_BUNDLED_PLUGINS_DIR)
# laid out as symbolic links at configure time, so edits to the runtime need no rebuild.

# The Node.js that runs the plugin runtime and every plugin is part of the build, whatever `node`
# the system has: the npm registry's node-linux-<arch> package of the version
# plugin-runtime/node/package-lock.json pins, installed there by `npm ci` (its package runs no
# install script). The tests run plugins on it too (QUIB_NODE_PROGRAM; targets that use it depend
# on quib_node).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_quib_node_arch x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_quib_node_arch arm64)
else()
  message(FATAL_ERROR "No pinned Node.js for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(_quib_node_root "${PROJECT_SOURCE_DIR}/plugin-runtime/node")
set(QUIB_NODE_PROGRAM "${_quib_node_root}/node_modules/node-linux-${_quib_node_arch}/bin/node")
# The plugins that ship with the application (plugins/bundled); their npm dependencies are
# installed beside them, in plugins/node_modules, from the committed lockfile.
set(QUIB_BUNDLED_PLUGINS_DIR "${PROJECT_SOURCE_DIR}/plugins/bundled"
    CACHE PATH "Directory whose sub-directories are the plugins bundled with the application")
# Build directories made while the test plugins stood in for the bundled ones keep that old
# default in their cache; it moves to the real plugins.
if(QUIB_BUNDLED_PLUGINS_DIR STREQUAL "${PROJECT_SOURCE_DIR}/plugin-runtime/tests/fixtures/plugins")
  set(QUIB_BUNDLED_PLUGINS_DIR "${PROJECT_SOURCE_DIR}/plugins/bundled" CACHE PATH
      "Directory whose sub-directories are the plugins bundled with the application" FORCE)
endif()

# `npm ci` runs only when the lockfile is newer than what is installed, so a build with
# node_modules in place needs no network. Its output goes to a log in the build tree, shown when
# it fails, so that it does not break into the build's progress line.
set(_quib_npm_ci sh -c "\"$0\" ci --ignore-scripts --no-audit --no-fund --loglevel=error >\"$1\" 2>&1 || ! cat \"$1\" >&2")
if(NOT TARGET quib_node)
  find_program(QUIB_NPM_PROGRAM NAMES npm REQUIRED)
  add_custom_command(
    OUTPUT "${_quib_node_root}/node_modules/.package-lock.json"
    COMMAND ${_quib_npm_ci} "${QUIB_NPM_PROGRAM}" "${CMAKE_BINARY_DIR}/npm-node.log"
    DEPENDS "${_quib_node_root}/package-lock.json" "${_quib_node_root}/package.json"
    WORKING_DIRECTORY "${_quib_node_root}"
    COMMENT "Installing the pinned Node.js"
    VERBATIM)
  add_custom_target(quib_node ALL DEPENDS "${_quib_node_root}/node_modules/.package-lock.json")
endif()
if(NOT TARGET quib_bundled_plugin_modules)
  find_program(QUIB_NPM_PROGRAM NAMES npm REQUIRED)
  set(_quib_plugins_root "${PROJECT_SOURCE_DIR}/plugins")
  add_custom_command(
    OUTPUT "${_quib_plugins_root}/node_modules/.package-lock.json"
    COMMAND ${_quib_npm_ci} "${QUIB_NPM_PROGRAM}" "${CMAKE_BINARY_DIR}/npm-plugins.log"
    DEPENDS "${_quib_plugins_root}/package-lock.json" "${_quib_plugins_root}/package.json"
    WORKING_DIRECTORY "${_quib_plugins_root}"
    COMMENT "Installing the bundled plugins' npm dependencies"
    VERBATIM)
  add_custom_target(quib_bundled_plugin_modules ALL
    DEPENDS "${_quib_plugins_root}/node_modules/.package-lock.json")
endif()

function(quib_lay_out_plugin_runtime dir)
  file(MAKE_DIRECTORY "${dir}/vendored/node")
  file(CREATE_LINK "${QUIB_NODE_PROGRAM}" "${dir}/vendored/node/quibnode" SYMBOLIC)
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/plugin-runtime" "${dir}/vendored/plugin-runtime" SYMBOLIC)
  file(CREATE_LINK "${QUIB_BUNDLED_PLUGINS_DIR}" "${dir}/vendored/plugins" SYMBOLIC)
endfunction()
