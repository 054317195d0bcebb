// The plugin update check and the notice of a plugin runtime that stopped by itself.
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "service_work.hpp"
#include "quib/api/api.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugins/events_host.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/metadata.hpp"
#include "quib/plugins/registry_api.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::plugins_ext {
namespace {

namespace asio = boost::asio;

spdlog::logger& plugin_updates_logger() {
  static const auto logger = quib::log::logger("quib_app_client::plugins_ext");
  return *logger;
}

// "Less than 12 hours": whole seconds up to 43199.
constexpr std::chrono::seconds kPluginUpdateInterval{43200};

// Suspends the calling coroutine on a timer bound to its own executor, so no thread is blocked
// during the delay.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The registry's offers, on the blocking pool's thread.
Result<std::optional<commands::PluginUpdatesAvailable>> ask_registry(const shell::App& app) {
  using Outcome = std::optional<commands::PluginUpdatesAvailable>;
  auto client = api::api_client(false, kVersion);
  if (!client) return std::unexpected(AppError::wrapped(AppErrorKind::ApiError, client.error().message(), client.error().debug()));
  auto installed = read_db(app, [](models::ClientDbReader& db) { return models::list_plugins(db); });
  if (!installed) return std::unexpected(installed.error());
  // The installed list goes out with the request and is used again below to find current versions.
  // A failure to make the client, read the list or get an answer ends the work, and the caller
  // only logs it.
  auto offered = plugins::api::check_plugin_updates(*client, registry_url(app), *installed);
  if (!offered) return std::unexpected(AppError::wrapped(AppErrorKind::PluginError, offered.error().message(), offered.error().debug()));
  if (offered->plugins.empty()) {
    plugin_updates_logger().info("No plugin updates available");
    return Outcome();
  }
  commands::PluginUpdatesAvailable available;
  for (const auto& entry : offered->plugins) {
    for (const auto& plugin : *installed) {
      // An offer is matched by name, while the installed list leads to a directory, so the name
      // and the current version come from the package.json found there.
      auto package = plugins::read_package_json(plugin.directory);
      // A plugin whose package.json cannot be read is passed over; it does not fail the check.
      if (!package || package->name != entry.name) continue;
      // Holds the name, the installed version and the offered one. The first match ends the
      // search, so a name found in two directories is listed once per offer.
      available.plugins.push_back({entry.name, package->version, entry.version});
      break;
    }
  }
  available.update_count = available.plugins.size();
  plugin_updates_logger().info("Found {} plugin update(s)", available.update_count);
  return Outcome(std::move(available));
}

}  // namespace

// A registered PluginRegistry wins, then the environment variable, then the built-in default. A
// variable set to the empty string counts as unset.
std::string registry_url(const shell::App& app) {
  if (auto registered = app.try_state<PluginRegistry>()) return registered->base_url;
  if (const char* configured = std::getenv("QUIB_PLUGIN_REGISTRY_URL"); configured && *configured) return configured;
  return std::string(plugins::api::kDefaultRegistryUrl);
}

asio::awaitable<void> check_plugin_updates(shell::Window window) {
  std::chrono::milliseconds delay{};
  if (auto app = window.live_app()) {
    delay = background_timings(*app).plugin_update_delay;
  } else {
    co_return;
  }
  // The wait holds no handle on the application: one that shuts down meanwhile is not kept
  // alive by a timer it will never fire.
  co_await pause(delay);
  auto live = window.live_app();
  if (!live) co_return;
  shell::App app = std::move(*live);
  Guarded<PluginUpdater>& updater = plugin_updater_state(app);
  // Kept until the coroutine ends, registry request included. When two checks overlap, the second
  // waits here, then finds a fresh last_check and returns without asking the registry again.
  auto held = co_await updater.mutex.lock();
  const auto now = std::chrono::steady_clock::now();
  // After a check at second 0, a focus at second 43199 returns here and one at second 43200 goes
  // on. Before the first check last_check is empty, so nothing holds it back.
  if (updater.value.last_check && now - *updater.value.last_check < kPluginUpdateInterval) co_return;
  // Set before the request, so a check that fails also uses up the interval and is not repeated on
  // the next focus.
  updater.value.last_check = now;
  plugin_updates_logger().info("Checking for plugin updates");
  // The lambda refers to `app` and is itself passed by reference. Both live in this coroutine's
  // frame, which stays in place until the answer has been awaited.
  auto work = [&app]() { return ask_registry(app); };
  auto asking = shell::run_outside(app.runtime(), std::ref(work));
  auto available = co_await std::move(asking);
  if (!available) {
    plugin_updates_logger().warn("Failed to check for plugin updates {}", available.error().message());
    co_return;
  }
  if (!*available) co_return;
  if (auto emitted = app.emit_to(window.label(), "plugin_updates_available", codec::to_json_text(**available)); !emitted) {
    plugin_updates_logger().error("Failed to emit plugin_updates_available event: {}", emitted.error().message());
  }
}

asio::awaitable<void> notify_plugin_runtime_crash(shell::WeakApp weak) {
  std::shared_ptr<PluginManagerHandle> handle;
  {
    // Not held while the boot runs: an application shut down meanwhile must still go.
    auto app = weak.lock();
    handle = app ? app->try_state<PluginManagerHandle>() : nullptr;
  }
  if (!handle) co_return;
  // Started beside the boot, perhaps before the application's set-up has registered the timings
  // read below: a runtime that ends at once must not find them missing.
  if (!co_await handle->set_up_done()) co_return;
  auto ready = co_await handle->wait_ready();
  if (!ready) co_return;
  std::optional<plugins::PluginManager> manager = std::move(*ready);
  // The handle's destructor kills a runtime that is still running. Keeping the handle through the
  // wait below, which can last as long as the runtime, would put that off; the manager taken from
  // it is enough to wait on.
  handle.reset();
  auto waiting = manager->wait_for_unexpected_exit();
  auto exit = co_await std::move(waiting);
  if (!exit) co_return;  // stopped on purpose
  // A toast needs a window to show it, so this polls until one exists. The application is locked
  // afresh on each round and released before the pause, and the notice is dropped if it has gone.
  while (true) {
    auto app = weak.lock();
    if (!app) co_return;
    if (!app->windows().empty()) break;
    const auto poll = background_timings(*app).crash_window_poll;
    app.reset();
    co_await pause(poll);
  }
  auto app = weak.lock();
  if (!app) co_return;
  const auto delay = background_timings(*app).crash_notice_delay;
  app.reset();
  co_await pause(delay);
  app = weak.lock();
  if (!app) co_return;
  plugins::ShowToastRequest toast;
  toast.message = "Plugin runtime crashed (" + *exit + ")";
  toast.color = plugins::Color::Danger;
  (void)app->emit_all("show_toast", codec::to_json_text(toast));
}

}  // namespace quib::app_client::plugins_ext
