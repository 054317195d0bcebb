/*
 * Connects application events to cancel channels: when the event arrives, the handler sends `true`
 * on the sender it owns. A failed send is logged as a warning and goes no further. The response
 * listener stays registered after firing, while the watch listener removes itself.
 */
#include "quib/app_client/listeners.hpp"

#include <spdlog/spdlog.h>

#include "quib/app_client/logging.hpp"

namespace quib::app_client {
namespace {

// Clones the default logger the first time a name is asked for. Entries are never removed, so the
// returned reference stays valid after the lock is released.
spdlog::logger& target_log(std::string_view target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto found = loggers.find(target);
  if (found == loggers.end()) {
    found = loggers.emplace(std::string(target), spdlog::default_logger()->clone(std::string(target))).first;
  }
  return *found->second;
}

}  // namespace

shell::ListenerId listen_send_cancel(shell::App& app, std::string_view response_id,
                                     CancelSender sender, bool ephemeral) {
  // The event name carries the response id, so each response has its own event.
  return app.listen("cancel_http_response_" + std::string(response_id),
                    [sender = std::move(sender), ephemeral](shell::ListenerId, const std::string&) mutable {
                      if (sender.send(true)) return;
                      app_log().warn("{}{}",
                                     ephemeral ? "Failed to send cancel event for ephemeral request "
                                               : "Failed to send cancel event for request ",
                                     kSendErrorDebug);
                    });
}

shell::ListenerId listen_watch_stop(shell::App& app, std::string event, CancelSender stop,
                                    WatchKind kind) {
  return app.listen(std::move(event), [app, stop = std::move(stop), kind](
                                          shell::ListenerId id, const std::string&) mutable {
    // Unregisters before sending, so the stop is one-shot whether or not the send succeeds.
    app.unlisten(id);
    if (stop.send(true)) return;
    if (kind == WatchKind::Git) {
      target_log("quib_app_client::git_watcher").warn("Failed to send git watch cancel signal {}", kSendErrorDebug);
    } else {
      target_log("quib_app_client::sync_ext").warn("Failed to send cancel signal to watcher {}", kSendErrorDebug);
    }
  });
}

}  // namespace quib::app_client
