// The plugin manager's start-up: the server the runtime connects to, the event fan-out, the
// runtime's first launch and the plugins' first boot. The manager's other concerns each have a
// file: event_fan_out.cpp, requests.cpp (and the calls built on them, calls.cpp),
// plugin_list.cpp, runtime_keeper.cpp and shutdown.cpp.
#include "quib/plugins/manager.hpp"

#include <fmt/format.h>

#include "quib/plugins/async.hpp"
#include "blocking.hpp"
#include "manager_inner.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/transactions.hpp"
#include "quib/plugins/log.hpp"
#include "runtime_link.hpp"
#include "server_ws.hpp"

namespace quib::plugins {

// "5s", "300s", "250ms": whole seconds when the time-out is one.
std::string duration_text(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  if (timeout % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(timeout).count());
  if (timeout % milliseconds(1) == nanoseconds(0)) {
    return fmt::format("{}ms", duration_cast<milliseconds>(timeout).count());
  }
  return fmt::format("{}ns", timeout.count());
}

void add_init_error(PluginManager::Inner& inner, std::string dir, std::string text) {
  std::lock_guard lock(inner.init_errors_mutex);
  inner.init_errors.emplace_back(std::move(dir), std::move(text));
}

PluginManager::Inner::~Inner() {
  if (server) server->stop();
}

asio::awaitable<std::expected<PluginManager, Error>> PluginManager::start(
    asio::any_io_executor executor, ManagerConfig config, models::QueryManager& queries,
    PluginContext context) {
  auto [events_tx, events_rx] = async::make_queue<Incoming>(kEventQueueRoom);
  async::WatchSender<bool> kill_tx(false);
  auto [disconnect_tx, disconnect_rx] = async::make_queue<bool>(128);
  async::WatchSender<std::uint64_t> connected_tx(0);
  async::WatchSender<std::optional<std::string>> exit_tx(std::nullopt);

  auto inner = std::make_shared<Inner>();
  inner->config = std::move(config);
  inner->executor = executor;
  inner->subscribers = std::make_shared<Subscribers>();
  inner->subscribers->new_request_id = inner->config.request_id ? inner->config.request_id
                                                                : [] { return models::generate_model_id(); };
  inner->kill_tx = kill_tx;
  inner->runtime_exit_rx = exit_tx.subscribe();
  auto connected_rx = connected_tx.subscribe();
  inner->server = std::make_shared<RuntimeServer>(executor, std::move(events_tx), std::move(disconnect_tx),
                                                  std::move(connected_tx));
  PluginManager manager(inner);
  kill_tx.reset();

  start_event_fan_out(executor, std::move(events_rx), inner->subscribers);
  async::spawn(executor, manager_log(), "plugin runtime disconnect watch",
               watch_runtime_disconnect(std::move(disconnect_rx)));

  auto port = inner->server->bind();
  if (!port) co_return std::unexpected(Error::plugin(port.error()));
  inner->port = *port;
  manager_log().info("Starting plugin server on 127.0.0.1:{}", *port);
  inner->server->start();

  auto launched = launch_runtime(*inner, exit_tx);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  if (!*launched) co_return manager;  // killed while it started
  async::WatchReceiver<bool> ended = std::move(**launched);

  manager_log().info("Waiting for plugins to initialize");
  auto connecting = wait_for_runtime_client(connected_rx, ended);
  if (!co_await std::move(connecting)) {
    manager_log().warn("Skipping plugin initialization because the runtime is not running");
    co_return manager;
  }
  async::spawn(executor, manager_log(), "plugin runtime keeper",
               keep_runtime_running(inner, std::move(ended), std::move(exit_tx), std::move(connected_rx),
                                    inner->server->released()));
  if (inner->config.on_connected) inner->config.on_connected(manager);

  auto listing = manager.list_bundled_plugin_dirs();
  auto bundled = co_await std::move(listing);
  if (!bundled) co_return std::unexpected(std::move(bundled.error()));
  auto registering = on_blocking(inner->config.blocking, [&] {
    return models::register_bundled_plugins(queries, *bundled);
  });
  auto records = co_await std::move(registering);
  if (!records) co_return std::unexpected(Error::db(records.error()));

  auto initializing = manager.initialize_all_plugins(context, std::move(*records));
  auto errors = co_await std::move(initializing);
  for (const auto& [dir, text] : errors) {
    manager_log().warn("Plugin failed to initialize: {}: {}", dir, text);
  }
  for (auto& [dir, text] : errors) add_init_error(*inner, std::move(dir), std::move(text));
  co_return manager;
}

}  // namespace quib::plugins
