// The runtime's launch, the wait for its connection, and the keeper that starts it again when
// it ends by itself and boots the listed plugins in it, within a budget of restarts.
#include "quib/plugins/manager.hpp"

#include <signal.h>

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "quib/plugins/async.hpp"
#include "manager_inner.hpp"
#include "nodejs.hpp"
#include "quib/plugins/log.hpp"
#include "runtime_link.hpp"
#include "server_ws.hpp"

namespace quib::plugins {
namespace {

using Clock = std::chrono::steady_clock;

// A runtime that ends by itself is started again, at most this often within the window.
constexpr std::size_t kMaxRuntimeRestarts = 3;
constexpr auto kRestartWindow = std::chrono::seconds(60);
// A runtime started again that has not connected by then is killed (and counts as an end).
constexpr auto kRestartConnectTime = std::chrono::seconds(20);
// How long a dead runtime's connection may take to be let go before the next one starts anyway.
constexpr auto kReleaseTime = std::chrono::seconds(5);

enum class Arrival : std::uint8_t { Connected, Ended, NoSignal };

// Until the connection after the `seen`-th, or the end of the runtime whose notice `ended` is
// (true when it was killed; its sender gone when it ended by itself).
// Until connection `number` has been let go.
asio::awaitable<bool> wait_for_release(async::WatchReceiver<std::uint64_t> released, std::uint64_t number) {
  while (released.borrow() < number) {
    const bool changed = co_await released.changed();
    if (!changed) co_return false;
  }
  co_return true;
}

asio::awaitable<Arrival> wait_for_connection(async::WatchReceiver<std::uint64_t> connected, std::uint64_t seen,
                                             async::WatchReceiver<bool> ended) {
  using namespace asio::experimental::awaitable_operators;
  auto on_connect = [&connected, seen]() -> asio::awaitable<bool> {
    while (connected.borrow() <= seen) {
      const bool changed = co_await connected.changed();
      if (!changed) co_return false;
    }
    co_return true;
  };
  auto on_end = [&ended]() -> asio::awaitable<void> {
    while (!ended.borrow()) {
      const bool changed = co_await ended.changed();
      if (!changed) co_return;
    }
  };
  auto race = [](asio::awaitable<bool> connect, asio::awaitable<void> end)
      -> asio::awaitable<std::variant<bool, std::monostate>> {
    auto either = std::move(connect) || std::move(end);
    auto first = co_await std::move(either);
    co_return first;
  };
  auto racing = async::on_strand(race(on_connect(), on_end()));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return Arrival::Ended;
  co_return std::get<0>(first) ? Arrival::Connected : Arrival::NoSignal;
}

}  // namespace

// Until the first runtime connects, or ends first: whether it connected.
asio::awaitable<bool> wait_for_runtime_client(async::WatchReceiver<std::uint64_t> connected,
                                              async::WatchReceiver<bool> ended) {
  auto waiting = wait_for_connection(std::move(connected), 0, std::move(ended));
  switch (co_await std::move(waiting)) {
    case Arrival::Connected:
      manager_log().info("Plugin runtime client connected!");
      co_return true;
    case Arrival::Ended:
      manager_log().warn("Plugin runtime exited before connecting; continuing without plugins");
      co_return false;
    case Arrival::NoSignal:
      manager_log().warn("Failed to receive from client connection rx {}", "RecvError(())");
      co_return false;
  }
  co_return false;
}

// Starts one runtime process, with a token of its own, and the tasks that own it: its output
// forwarders and its supervisor. The notice of its end (true when killed; its sender gone
// when it ended by itself, after `exit_tx` got the exit's text). None when the kill flag is
// set: nothing is started after a terminate().
std::expected<std::optional<async::WatchReceiver<bool>>, Error> launch_runtime(
    PluginManager::Inner& inner, const async::WatchSender<std::optional<std::string>>& exit_tx) {
  async::WatchSender<bool> killed_tx(false);
  auto ended = killed_tx.subscribe();
  std::optional<async::WatchReceiver<bool>> kill_rx;
  std::string token;
  {
    std::lock_guard lock(inner.runtime_mutex);
    kill_rx = inner.kill_tx.subscribe();
    if (kill_rx->borrow()) return std::nullopt;
    // From here a terminate() waits for this runtime: for its end, or for its start to fail
    // (killed_tx then goes, which ends the wait).
    inner.killed_rx = ended;
    token = inner.server->issue_token();
  }
  // The runtime: one argument, the script; where it connects in its environment. Spawned with no
  // lock held; a kill asked meanwhile is seen below.
  const std::string script = inner.config.runtime_script.string();
  nodejs_log().info("Starting plugin runtime node={} main={}", inner.config.node_program.string(), script);
  auto child = nodejs::ChildProcess::spawn(
      inner.config.node_program.string(), {script},
      {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(inner.port)}, {std::string(kRuntimeTokenVariable), token}});
  if (!child) return std::unexpected(Error::io(inner.config.node_program.string() + ": " + child.error().message()));
  nodejs_log().info("Spawned plugin runtime");
  bool killed = false;
  {
    std::lock_guard lock(inner.runtime_mutex);
    killed = kill_rx->borrow();
    if (!killed) {
      inner.runtime_pid = (*child)->pid();
      inner.child = *child;
    }
  }
  if (killed) {
    // Killed while it started (kill_now() found no child to kill): it goes now.
    (*child)->kill_and_reap();
    return std::nullopt;
  }
  const auto& executor = inner.executor;
  async::spawn(executor, nodejs_log(), "plugin runtime stdout",
               nodejs::forward_runtime_output((*child)->take_stdout(), false));
  async::spawn(executor, nodejs_log(), "plugin runtime stderr",
               nodejs::forward_runtime_output((*child)->take_stderr(), true));
  async::spawn(executor, nodejs_log(), "plugin runtime supervisor",
               nodejs::supervise_plugin_runtime(*child, std::move(*kill_rx), exit_tx, std::move(killed_tx),
                                                inner.config.kill_signal));
  return ended;
}

namespace {

// Gives every listed handle the connection of the runtime started again and boots the enabled
// ones in it, one after another as adds do (the slot is held throughout); a handle made on
// this connection already (an add that came first) is left alone.
asio::awaitable<void> boot_listed_plugins(std::shared_ptr<PluginManager::Inner> inner) {
  const PluginManager manager = PluginManager::Inner::handle(inner);
  auto& server = *inner->server;
  auto slot = co_await server.to_runtime_lock.lock();
  if (!server.to_runtime_tx) co_return;
  const FrameSender sender = *server.to_runtime_tx;
  const std::uint64_t connection = server.to_runtime_connection;
  std::size_t booted = 0;
  for (const auto& handle : manager.plugins()) {
    {
      EventSenderCell& cell = *handle.sender_cell();
      auto guard = co_await cell.lock.lock();
      if (cell.connection == connection) continue;
      cell.sender = sender;
      cell.connection = connection;
    }
    if (!handle.enabled()) continue;
    auto booting = manager.send_to_plugin_and_wait(
        PluginContext::new_default(), handle,
        make_payload(payload::BootRequest{{handle.dir(), watched(inner->config, handle.dir())}}), kBootTimeout);
    auto reply = co_await std::move(booting);
    if (reply && std::holds_alternative<payload::BootResponse>(reply->payload)) {
      ++booted;
    } else {
      manager_log().warn("Failed to boot plugin {} in the plugin runtime started again: {}", handle.dir(),
                         reply ? debug_form(reply->payload) : reply.error().debug());
    }
  }
  manager_log().info("Booted {} plugins in the plugin runtime started again", booted);
}

}  // namespace

// Keeps the runtime running once it has connected: when it ends by itself (killed from outside,
// out of memory, a crash of Node.js) it is started again and the listed plugins are booted in
// it; the connection's end has already ended the calls that waited for it. A runtime that keeps
// ending, more than kMaxRuntimeRestarts times within kRestartWindow, is given up with one line
// and an initialisation error. Ends when the runtime is killed on purpose, when the manager is
// gone, or when it gives up. Holds the manager only while it starts a runtime.
asio::awaitable<void> keep_runtime_running(std::weak_ptr<PluginManager::Inner> weak, async::WatchReceiver<bool> ended,
                                           async::WatchSender<std::optional<std::string>> exit_tx,
                                           async::WatchReceiver<std::uint64_t> connected,
                                           async::WatchReceiver<std::uint64_t> released) {
  std::deque<Clock::time_point> ends;
  while (true) {
    while (!ended.borrow()) {
      const bool changed = co_await ended.changed();
      if (!changed) break;
    }
    if (ended.borrow()) co_return;  // killed on purpose
    // The process can be seen gone before its connection is: the connection is let go first,
    // or its end would take the token and the claim of the runtime started after it.
    if (released.borrow() < connected.borrow()) {
      auto letting_go = async::until(wait_for_release(released, connected.borrow()),
                                     async::deadline_after(kReleaseTime));
      (void)co_await std::move(letting_go);
    }
    auto inner = weak.lock();
    if (!inner || inner->kill_tx.subscribe().borrow()) co_return;
    const auto now = Clock::now();
    ends.push_back(now);
    while (now - ends.front() > kRestartWindow) ends.pop_front();
    if (ends.size() > kMaxRuntimeRestarts) {
      std::string text = fmt::format(
          "The plugin runtime exited {} times within {} and is not started again: plugins stay off until Quib "
          "restarts (last exit: {})",
          ends.size(), duration_text(kRestartWindow), inner->runtime_exit_rx.borrow().value_or("unknown"));
      manager_log().error("{}", text);
      add_init_error(*inner, inner->config.runtime_script.string(), std::move(text));
      co_return;
    }
    manager_log().warn("Starting the plugin runtime again ({} of {} within {})", ends.size(), kMaxRuntimeRestarts,
                       duration_text(kRestartWindow));
    const std::uint64_t seen = connected.borrow();
    auto launched = launch_runtime(*inner, exit_tx);
    if (!launched) {
      std::string text = "Failed to start the plugin runtime again: " + launched.error().message();
      manager_log().error("{}", text);
      add_init_error(*inner, inner->config.runtime_script.string(), std::move(text));
      co_return;
    }
    if (!*launched) co_return;  // terminate() came first
    ended = std::move(**launched);
    auto connecting = async::until(wait_for_connection(connected, seen, ended), async::deadline_after(kRestartConnectTime));
    auto arrival = co_await std::move(connecting);
    if (!arrival) {
      manager_log().warn("The plugin runtime started again did not connect within {}; killing it",
                         duration_text(kRestartConnectTime));
      std::shared_ptr<nodejs::ChildProcess> child;
      {
        std::lock_guard lock(inner->runtime_mutex);
        child = inner->child;
      }
      if (child) (void)child->signal(SIGKILL);
      continue;
    }
    if (*arrival != Arrival::Connected) continue;
    manager_log().info("Plugin runtime client connected!");
    auto rebooting = boot_listed_plugins(std::move(inner));
    co_await std::move(rebooting);
  }
}

}  // namespace quib::plugins
