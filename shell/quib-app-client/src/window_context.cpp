/*
 * Reads the workspace, environment, cookie jar and request of a window out of the window's URL,
 * and loads the matching records from the database. The URL is parsed anew on each call, so an
 * answer holds for the moment it was asked. The record readers pass an optional id and a query to
 * one shared helper, which turns a failure at any step into none. The helpers at the end look up a
 * window by its label and close a set of windows.
 */
#include "quib/app_client/window_context.hpp"

#include <memory>

#include <spdlog/spdlog.h>

#include "quib/app_client/logging.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client::window {
namespace {

// Callers can't tell a missing id from a reader that didn't open or a query that failed: each of
// them ends as none. The database is not opened at all when there is no id.
template <class Record, class Fetch>
std::optional<Record> fetch(const shell::App& app, const std::optional<std::string>& id,
                            Fetch fetch_one) {
  if (!id) return std::nullopt;
  auto reader = query_manager_db(app);
  if (!reader) return std::nullopt;
  auto record = fetch_one(*reader, *id);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

WindowIds ids_from_url(std::string_view url) {
  return {workspace_id_from_url(url), query_param(url, "environment_id"),
          query_param(url, "cookie_jar_id"), query_param(url, "request_id")};
}

std::optional<std::string> workspace_id_from_window(const shell::Window& window) {
  return workspace_id_from_url(window.url());
}

std::optional<std::string> request_id_from_window(const shell::Window& window) {
  return query_param(window.url(), "request_id");
}

WindowIds ids_from_window(const shell::Window& window) { return ids_from_url(window.url()); }

std::optional<models::Workspace> workspace_from_window(const shell::App& app,
                                                       const shell::Window& window) {
  return fetch<models::Workspace>(
      app, workspace_id_from_window(window),
      [](auto& db, const std::string& id) { return get_workspace(db, id); });
}

std::optional<models::CookieJar> cookie_jar_from_window(const shell::App& app,
                                                        const shell::Window& window) {
  return fetch<models::CookieJar>(
      app, query_param(window.url(), "cookie_jar_id"),
      [](auto& db, const std::string& id) { return get_cookie_jar(db, id); });
}

std::optional<models::Environment> environment_from_window(const shell::App& app,
                                                           const shell::Window& window) {
  return fetch<models::Environment>(
      app, query_param(window.url(), "environment_id"),
      [](auto& db, const std::string& id) { return get_environment(db, id); });
}

}  // namespace quib::app_client::window

namespace quib::app_client {

// A label that matches no window is an error even while others are open; only a call without a
// label falls back to the first entry of the window list. `context_debug` goes to the log alone,
// while the returned error names the label.
std::expected<shell::Window, AppError> find_window_or_any(const shell::App& app,
                                                          const std::optional<std::string>& label,
                                                          std::string_view context_debug) {
  auto windows = app.windows();
  if (label) {
    auto found = windows.find(*label);
    if (found != windows.end()) return found->second;
    app_log().error("Failed to find window by {}", context_debug);
    return std::unexpected(AppError::generic("Failed to find window for " + *label));
  }
  if (windows.empty()) return std::unexpected(AppError::generic("No windows open"));
  return windows.begin()->second;
}

void close_windows(const std::map<std::string, shell::Window>& windows) {
  for (const auto& [label, window] : windows) {
    app_log().info("Closing window {}", label);
    // The map is const and so are its handles, so close() is called on a temporary copy.
    shell::Window(window).close();
  }
}

}  // namespace quib::app_client
