// What every copy of a PluginManager shares, and what the manager's files (one concern each:
// start-up, the event fan-out, requests, the plugin list, the runtime's keeper, shutdown) give
// one another. The plugin list, the subscriber map, the runtime
// process and the initialisation errors are held under plain mutexes, never across a
// suspension; the slot of the sender toward the runtime, which an add holds across the plugin's
// boot (and a restart across the boots of all), is the server's asynchronous mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quib/checks/checks.hpp"
#include "quib/plugins/async.hpp"
#include "nodejs.hpp"
#include "quib/plugins/manager.hpp"
#include "runtime_link.hpp"
#include "server_ws.hpp"

namespace quib::plugins {

// A subscription's queue: the fan-out offers each event without waiting, and drops it for a
// subscriber that has this many waiting.
inline constexpr std::size_t kSubscriberRoom = kEventQueueRoom;

struct Subscription::Impl {
  std::string id;
  EventReceiver receiver;
};

// Where the fan-out sends each event: every event to the general subscriptions (the
// application's), and a reply also to the call that waits for it, found by the request's id, so
// a call never queues the events of others.
struct Subscribers {
  struct Waiting {
    EventSender sender;
    std::vector<std::string> request_ids;
    // Set when the runtime's connection ended first: the call fails with the channel error.
    std::shared_ptr<std::atomic<bool>> lost;
    // The runtime connection the call was made on: its end, or a later one's, ends the call.
    std::uint64_t connection = 0;
  };
  // Draws the id of each request a call sends (ManagerConfig::request_id or the model ids'
  // generator); set once, before the manager is shared.
  std::function<std::string()> new_request_id;
  std::mutex mutex;
  std::map<std::string, EventSender, std::less<>> map;  // general, by subscription id
  std::map<std::string, Waiting, std::less<>> waiting;  // calls, by subscription id
  // Request id -> the one call's subscription id: an id in flight is never given to a second call.
  std::unordered_map<std::string, std::string> by_request;
};

struct PluginManager::Inner {
  ~Inner();
  // A manager on this state (a nested type may make one).
  static PluginManager handle(std::shared_ptr<Inner> inner) { return PluginManager(std::move(inner)); }

  ManagerConfig config;
  asio::any_io_executor executor;
  std::shared_ptr<Subscribers> subscribers;
  mutable std::mutex plugins_mutex;
  std::vector<PluginHandle> plugins;
  // Handles whose boot runs: found by ref id too, so the requests of a plugin's init are answered.
  std::vector<PluginHandle> booting;
  // The only sender of the kill flag: when the last copy of the manager goes, the supervisor
  // sees it gone and kills the runtime, and nothing starts it again.
  async::WatchSender<bool> kill_tx;
  // The runtime process now running. A launch looks at the kill flag and sets the notice of
  // the runtime it starts under this lock, so terminate() always takes the notice of the last
  // one; it spawns with the lock let go and looks at the flag again before it lists the child.
  checks::TrackedMutex runtime_mutex;
  std::optional<async::WatchReceiver<bool>> killed_rx;  // taken by the first terminate()
  std::shared_ptr<nodejs::ChildProcess> child;
  int runtime_pid = -1;
  std::shared_ptr<RuntimeServer> server;
  std::mutex init_errors_mutex;
  InitErrors init_errors;
  // One lock per plugin directory being installed or removed; an entry goes once unused.
  std::mutex dir_locks_mutex;
  std::map<std::string, std::weak_ptr<async::AsyncMutex>, std::less<>> dir_locks;
  // The text of the last time a runtime ended by itself.
  async::WatchReceiver<std::optional<std::string>> runtime_exit_rx;
  std::uint16_t port = 0;
};

// "5s", "300s", "250ms" (manager.cpp).
std::string duration_text(std::chrono::nanoseconds timeout);
// Keeps a plugin's (or the runtime's) failure for take_init_errors() (manager.cpp).
void add_init_error(PluginManager::Inner& inner, std::string dir, std::string text);

// The fan-out of the runtime's events to the subscribers, and the report of the events it
// drops; both end with `events` (event_fan_out.cpp).
void start_event_fan_out(const asio::any_io_executor& executor, IncomingReceiver events,
                         std::shared_ptr<Subscribers> subscribers);
// Logs each end of a runtime's connection (event_fan_out.cpp).
asio::awaitable<void> watch_runtime_disconnect(async::Receiver<bool> notices);

// Whether a plugin directory is watched for changes (plugin_list.cpp).
bool watched(const ManagerConfig& config, const std::string& dir);

// runtime_keeper.cpp:
std::expected<std::optional<async::WatchReceiver<bool>>, Error> launch_runtime(
    PluginManager::Inner& inner, const async::WatchSender<std::optional<std::string>>& exit_tx);
asio::awaitable<bool> wait_for_runtime_client(async::WatchReceiver<std::uint64_t> connected,
                                              async::WatchReceiver<bool> ended);
asio::awaitable<void> keep_runtime_running(std::weak_ptr<PluginManager::Inner> weak, async::WatchReceiver<bool> ended,
                                           async::WatchSender<std::optional<std::string>> exit_tx,
                                           async::WatchReceiver<std::uint64_t> connected,
                                           async::WatchReceiver<std::uint64_t> released);

}  // namespace quib::plugins
