// The shell's side of the permission model: the authority in force, kept in the application's
// state registry with its scopes resolved once against the application's directories.
#include "quib/shell/permissions.hpp"

#include <cstdlib>
#include <map>

namespace quib::shell {
namespace {

// Stored only once complete, then read by each check. The transparent std::less<> lets a
// string_view find a scope without building a string.
struct EnforcedPermissions {
  std::shared_ptr<const permissions::Authority> authority;
  std::map<std::string, permissions::ScopeChecker, std::less<>> scopes;
};

// Copies both names, so the error does not depend on the caller's views.
permissions::PermissionError outside(permissions::PermissionError::Kind kind, std::string_view subject,
                                     std::string_view addon) {
  return {kind, std::string(subject), std::string(addon)};
}

// The pointer leads into the map, so it is good only as long as `enforced` is; null means the
// addon has no scope.
const permissions::ScopeChecker* find_scope(const EnforcedPermissions& enforced, std::string_view addon) {
  auto found = enforced.scopes.find(addon);
  return found == enforced.scopes.end() ? nullptr : &found->second;
}

}  // namespace

// The names a scope's paths may start from. A directory that is empty or cannot be found is left
// out rather than added as an empty path, and so is an empty HOME.
permissions::BaseDirs base_dirs(const AppPaths& paths) {
  permissions::BaseDirs dirs;
  auto add = [&](const char* variable, const std::filesystem::path& dir) {
    if (!dir.empty()) dirs.emplace(variable, dir);
  };
  add("APPDATA", paths.data_dir);
  add("APPLOCALDATA", paths.data_dir);
  add("APPLOG", paths.log_dir);
  add("RESOURCE", paths.resource_dir);
  if (const char* home = std::getenv("HOME")) add("HOME", home);
  std::error_code ec;
  if (auto temp = std::filesystem::temp_directory_path(ec); !ec) add("TEMP", temp);
  return dirs;
}

// Puts an authority in force, once per application: a second call fails and the first model stays.
// Scopes are resolved before anything is registered, so one bad scope fails the whole call and
// leaves no model half in force.
std::expected<void, ShellError> use_permissions(App& app,
                                                std::shared_ptr<const permissions::Authority> authority) {
  if (!authority) return std::unexpected(ShellError{"no permission model to enforce"});
  EnforcedPermissions enforced;
  const auto dirs = base_dirs(app.paths());
  for (const auto& [addon, scope] : authority->model().addon_scopes) {
    auto checker = permissions::ScopeChecker::resolve(addon, scope, dirs);
    if (!checker) return std::unexpected(ShellError{checker.error().message()});
    enforced.scopes.emplace(addon, std::move(*checker));
  }
  // Moved only after the loop, which reads the model through this pointer.
  enforced.authority = std::move(authority);
  if (!app.manage(std::move(enforced))) {
    return std::unexpected(ShellError{"a permission model is in force already"});
  }
  return {};
}

// Without a model in force each call is refused, so use_permissions has to succeed before addon
// commands can pass. The decision rests on the command key and the window's label.
std::expected<void, permissions::PermissionError> check_addon_call(const App& app, const Window& window,
                                                                   std::string_view key) {
  auto enforced = app.try_state<EnforcedPermissions>();
  if (!enforced) return std::unexpected(outside(permissions::PermissionError::Kind::NoModel, key, ""));
  return enforced->authority->check_command(key, window.label());
}

// A missing model and an addon without a scope give the same refusal, PathNotAllowed, with the
// path and addon named. Otherwise the addon's own checker decides, and the path it returns is
// handed on.
std::expected<std::filesystem::path, permissions::PermissionError> scoped_path(const App& app,
                                                                               std::string_view addon,
                                                                               std::string_view path) {
  auto enforced = app.try_state<EnforcedPermissions>();
  const auto* scope = enforced ? find_scope(*enforced, addon) : nullptr;
  if (!scope) return std::unexpected(outside(permissions::PermissionError::Kind::PathNotAllowed, path, addon));
  return scope->check_path(path);
}

// Refuses by the same rule as scoped_path, but success carries no value: the caller goes on with
// the URL it passed in.
std::expected<void, permissions::PermissionError> scoped_url(const App& app, std::string_view addon,
                                                             std::string_view url) {
  auto enforced = app.try_state<EnforcedPermissions>();
  const auto* scope = enforced ? find_scope(*enforced, addon) : nullptr;
  if (!scope) return std::unexpected(outside(permissions::PermissionError::Kind::UrlNotAllowed, url, addon));
  return scope->check_url(url);
}

}  // namespace quib::shell
