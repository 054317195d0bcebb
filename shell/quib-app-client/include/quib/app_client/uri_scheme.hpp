// Deep links of the `quib` scheme: the intake of the shell's "deep-link://new-url" event, and
// the handler of each link, `import-data` (from a local path or an http(s) URL, confirmed by the
// user either way) and `install-plugin` (confirmed too). The import and the installation
// themselves are injected (DeepLinkActions), over the import and plugin libraries.
// Results reach the user as toasts and a navigation event. Log target
// quib_app_client::uri_scheme.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client::uri_scheme {

// What an import stored: the number of workspaces, the first workspace's id and the first
// environment's id.
struct ImportOutcome {
  std::size_t workspaces = 0;
  std::optional<std::string> workspace_id;
  std::optional<std::string> environment_id;
};

// Where the data came from: a URL (the download's) or the local path.
struct ImportOrigin {
  bool from_url = false;
  std::string text;
};

// The two operations a link hands its work to: the set-up registers the program's
// (app_deep_link_actions), a test its own.
struct DeepLinkActions {
  std::function<boost::asio::awaitable<std::expected<ImportOutcome, AppError>>(
      shell::App app, shell::Window window, std::string path, ImportOrigin origin)>
      import_data;
  // The installed version.
  std::function<boost::asio::awaitable<std::expected<std::string, AppError>>(
      shell::App app, shell::Window window, std::string name, std::optional<std::string> version)>
      install_plugin;
};
// The importer plugins with a plan into a new workspace, committed at once; the registry's
// installation.
DeepLinkActions app_deep_link_actions();

// A deep-link URL: its command (the host, when it is a name) and its raw query.
struct DeepLink {
  std::string text;
  std::string command;
  std::string query;
};
// None for text that is not an absolute URL.
std::optional<DeepLink> parse_deep_link(std::string_view text);
// The query's pairs, the last of a repeated key winning.
std::map<std::string, std::string> query_map(std::string_view url);

// The listener of "deep-link://new-url": a JSON array of URLs starts one task for them all;
// anything else is dropped without a word.
void handle_deep_link_event(shell::App& app, const std::string& payload_json);

// The task: each link in turn; a failure is logged and shown as a toast, and the next goes on.
boost::asio::awaitable<void> handle_deep_links(shell::App app, std::vector<DeepLink> links);

[[nodiscard]] boost::asio::awaitable<std::expected<void, AppError>> handle_deep_link(shell::App app, DeepLink link);

}  // namespace quib::app_client::uri_scheme
