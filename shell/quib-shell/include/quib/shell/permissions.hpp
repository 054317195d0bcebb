// What the shell lets its front ends do: the permission authority it enforces on add-on
// commands (App::invoke asks check_addon_call before any add-on command runs), and the scope
// checks that add-on commands make on the paths and URLs they are given. A shell without an
// authority lets no add-on command through; the application's own commands (the invoke
// handler) need no grant.
//
// Add-ons call scoped_path / scoped_url with their own name ("fs", "opener") before they touch
// a path or hand a URL or path to the system, and act on the path scoped_path returns.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "quib/permissions/authority.hpp"
#include "quib/shell/app.hpp"

namespace quib::shell {

// The base-directory variables this shell resolves: $APPDATA and $APPLOCALDATA (the data
// directory), $APPLOG (the log directory), $RESOURCE (the resource directory), $HOME, $TEMP.
permissions::BaseDirs base_dirs(const AppPaths& paths);

// Makes `authority` the one this application enforces, its add-on-wide scopes resolved against
// the application's directories. Fails when one is in force already (the first stays) or a
// scope's pattern does not compile.
[[nodiscard]] std::expected<void, ShellError> use_permissions(
    App& app, std::shared_ptr<const permissions::Authority> authority);

// Whether the front end of `window` may call the add-on command `key` ("plugin:fs|read_file").
[[nodiscard]] std::expected<void, permissions::PermissionError> check_addon_call(const App& app,
                                                                                 const Window& window,
                                                                                 std::string_view key);

// `path` inside the add-on-wide scope of `addon`, resolved (symbolic links, ".."): the path to
// act on. Without an authority, or for an add-on without a scope, no path is inside.
[[nodiscard]] std::expected<std::filesystem::path, permissions::PermissionError> scoped_path(
    const App& app, std::string_view addon, std::string_view path);
// `url` inside the add-on-wide scope of `addon`.
[[nodiscard]] std::expected<void, permissions::PermissionError> scoped_url(const App& app, std::string_view addon,
                                                                           std::string_view url);

}  // namespace quib::shell
