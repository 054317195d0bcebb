// What a window shows, read from its URL: the workspace from the path, the chosen environment,
// cookie jar and request from the query. The core keeps no other record of it. The record
// readers never fail: a missing id, a missing record and a database error all give none.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quib/app_client/app_error.hpp"
#include "quib/models/cookie_jar.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/workspace.hpp"
#include "quib/shell/app.hpp"
#include "quib/shell_utils/window.hpp"

namespace quib::app_client::window {

// The URL helpers of quib-shell-utils: the workspace id of a URL, the path naming one, and the
// query parameters.
using shell_utils::window::query_param;
using shell_utils::window::workspace_id_from_url;
using shell_utils::window::workspace_path;

struct WindowIds {
  std::optional<std::string> workspace_id;
  std::optional<std::string> environment_id;
  std::optional<std::string> cookie_jar_id;
  std::optional<std::string> request_id;
  bool operator==(const WindowIds&) const = default;
};
WindowIds ids_from_url(std::string_view url);

std::optional<std::string> workspace_id_from_window(const shell::Window& window);
std::optional<std::string> request_id_from_window(const shell::Window& window);
WindowIds ids_from_window(const shell::Window& window);

std::optional<models::Workspace> workspace_from_window(const shell::App& app,
                                                       const shell::Window& window);
std::optional<models::CookieJar> cookie_jar_from_window(const shell::App& app,
                                                        const shell::Window& window);
std::optional<models::Environment> environment_from_window(const shell::App& app,
                                                           const shell::Window& window);

}  // namespace quib::app_client::window

namespace quib::app_client {

// The window a plugin call names by label, or any open window when it names none. Fails with
// "Failed to find window for <label>" (logging the context's debug form) or "No windows open".
[[nodiscard]] std::expected<shell::Window, AppError> find_window_or_any(
    const shell::App& app, const std::optional<std::string>& label, std::string_view context_debug);

// Asks each window to close, logging "Closing window <label>".
void close_windows(const std::map<std::string, shell::Window>& windows);

}  // namespace quib::app_client
