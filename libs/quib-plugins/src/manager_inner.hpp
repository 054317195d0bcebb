// What every copy of a PluginManager shares. The plugin list, the subscriber map, the runtime
// process and the initialisation errors are held under plain mutexes, never across a
// suspension; the slot of the sender toward the runtime, which an add holds across the plugin's
// boot (and a restart across the boots of all), is the server's asynchronous mutex.
#pragma once

#include <atomic>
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

}  // namespace quib::plugins
