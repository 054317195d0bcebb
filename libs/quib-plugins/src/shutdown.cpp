// The runtime's end: terminate() waits for it, kill_now() kills it at once; and what the manager
// tells of the runtime it runs (its exit, port, process and token).
#include "quib/plugins/manager.hpp"

#include "quib/plugins/async.hpp"
#include "manager_inner.hpp"
#include "nodejs.hpp"
#include "quib/plugins/log.hpp"
#include "server_ws.hpp"

namespace quib::plugins {

asio::awaitable<void> PluginManager::terminate() const {
  std::optional<async::WatchReceiver<bool>> killed;
  {
    // Under the lock a restart launches by: no runtime starts after this one is taken.
    std::lock_guard lock(inner_->runtime_mutex);
    inner_->kill_tx.send(true);
    killed = std::exchange(inner_->killed_rx, std::nullopt);
  }
  if (!killed) co_return;
  auto gone = [&killed]() -> asio::awaitable<void> {
    while (!killed->borrow()) {
      const bool changed = co_await killed->changed();
      if (!changed) co_return;
    }
  };
  auto waiting = async::until(gone(), async::deadline_after(inner_->config.terminate_wait));
  const bool gone_in_time = co_await std::move(waiting);
  if (gone_in_time) {
    manager_log().info("Plugin runtime exited");
  } else {
    manager_log().warn("Timed out waiting for plugin runtime to exit");
  }
}

void PluginManager::kill_now() const {
  std::shared_ptr<nodejs::ChildProcess> child;
  {
    // On purpose: nothing starts it again.
    std::lock_guard lock(inner_->runtime_mutex);
    inner_->kill_tx.send(true);
    child = inner_->child;
  }
  if (child) child->kill_and_reap();
}

std::optional<std::string> PluginManager::runtime_exit_status() const { return inner_->runtime_exit_rx.borrow(); }

asio::awaitable<std::optional<std::string>> PluginManager::wait_for_unexpected_exit() const {
  // A copy of the start's subscription, which has seen no exit yet: an earlier exit counts.
  auto exit = inner_->runtime_exit_rx;
  while (!exit.borrow()) {
    if (!co_await exit.changed()) break;
  }
  co_return exit.borrow();
}
std::uint16_t PluginManager::port() const { return inner_->port; }
int PluginManager::runtime_pid() const {
  std::lock_guard lock(inner_->runtime_mutex);
  return inner_->runtime_pid;
}
std::string PluginManager::connection_token() const { return inner_->server->token(); }

}  // namespace quib::plugins
