// What deep links hand their work to in the program: an import through the importer plugins,
// planned into a new workspace and committed at once, and an installation from the plugin
// registry. Tests put their own DeepLinkActions in the registry before set-up.
#include <spdlog/spdlog.h>

#include "service_work.hpp"
#include "quib/api/api.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/uri_scheme.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/import_export.hpp"
#include "quib/import/commit.hpp"
#include "quib/import/planner.hpp"
#include "quib/plugins/install.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::app_client::uri_scheme {
namespace {

namespace asio = boost::asio;

// Keeps both forms of the plugin error, its message and its debug text, under the one kind that
// import and installation share.
AppError plugin_failure(const plugins::Error& error) {
  return AppError::wrapped(AppErrorKind::PluginError, error.message(), error.debug());
}

plugins::PluginContext context_of(const shell::Window& window) {
  return plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
}

// Reads the source, has the plugins convert it, then plans and commits the result; the first step
// that fails ends the import with its error. The file and database work runs on the blocking pool,
// so the runtime's threads stay free. The parameters are taken by value because the coroutine goes
// on using them after its caller has moved on.
asio::awaitable<std::expected<ImportOutcome, AppError>> import_through_plugins(shell::App app, shell::Window window,
                                                                              std::string path, ImportOrigin origin) {
  auto read_source = [&path] { return commands::read_import_source(path); };
  // Only a reference to the lambda is handed over, and the lambda itself refers to `path`. Both
  // live in the coroutine's frame, which stays in place until the await below is done.
  auto reading = shell::run_blocking(app.runtime(), std::ref(read_source));
  auto source = co_await std::move(reading);
  if (!source) co_return std::unexpected(AppError::generic(std::move(source.error())));
  auto waiting = plugins_ext::plugin_manager(app);
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(plugin_failure(manager.error()));
  auto asking = manager->import_data(context_of(window), std::move(*source));
  auto response = co_await std::move(asking);
  if (!response) co_return std::unexpected(plugin_failure(response.error()));
  std::vector<import::ImportSourceInput> inputs;
  // The contents came from `path`; `origin` only says what the import is labelled with, so a
  // downloaded file can carry its URL rather than the place it was read from.
  inputs.push_back(commands::import_source_input(
      std::move(*response),
      origin.from_url ? import::ImportOrigin::from_url(origin.text) : import::ImportOrigin::from_path(origin.text)));
  // Moves `inputs` away, so it may run only once. A plan that fails returns before commit_import
  // is reached.
  auto commit = [&app, &inputs]() -> Result<ImportOutcome> {
    auto& queries = query_manager_state(app);
    auto plan = import::plan_import_sources(queries, import::NewWorkspace{}, std::move(inputs));
    if (!plan) return std::unexpected(AppError(plan.error()));
    auto stored = import::commit_import(queries, std::move(*plan));
    if (!stored) return std::unexpected(AppError(stored.error()));
    // The count covers all stored workspaces, but the ids name only the first workspace and the
    // first environment. Each id stays empty when its list is empty: two workspaces without
    // environments give 2, the first one's id and no environment id.
    ImportOutcome outcome{stored->workspaces.size(), std::nullopt, std::nullopt};
    if (!stored->workspaces.empty()) outcome.workspace_id = stored->workspaces.front().id;
    if (!stored->environments.empty()) outcome.environment_id = stored->environments.front().id;
    return outcome;
  };
  auto committing = shell::run_blocking(app.runtime(), std::ref(commit));
  auto outcome = co_await std::move(committing);
  co_return outcome;
}

// Answers with the version that was installed, which is how a caller that named none learns it.
asio::awaitable<std::expected<std::string, AppError>> install_from_registry(shell::App app, shell::Window window,
                                                                           std::string name,
                                                                           std::optional<std::string> version) {
  auto waiting = plugins_ext::plugin_manager(app);
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(plugin_failure(manager.error()));
  auto client = api::api_client(false, kVersion);
  // A client that cannot be built is reported as an API error, apart from the plugin errors of the
  // other steps.
  if (!client) {
    co_return std::unexpected(AppError::wrapped(AppErrorKind::ApiError, client.error().message(), client.error().debug()));
  }
  auto installing = plugins::install::download_and_install(*manager, query_manager_state(app), *client,
                                                            plugins_ext::registry_url(app), context_of(window),
                                                            std::move(name), std::move(version));
  // The manager and the client are locals of this coroutine, so they outlive the installation that
  // is awaited here.
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(plugin_failure(installed.error()));
  co_return installed->version;
}

}  // namespace

// Both entries are coroutines: calling one starts no work until the awaitable it returns is
// awaited or spawned.
DeepLinkActions app_deep_link_actions() { return {import_through_plugins, install_from_registry}; }

}  // namespace quib::app_client::uri_scheme
