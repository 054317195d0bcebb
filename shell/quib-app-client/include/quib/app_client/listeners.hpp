// The listeners that steer running work from the front end: an event turns into a signal on a
// channel the work holds. A signal whose work has already ended is logged at warning level and
// dropped; listeners never report to the front end.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quib/shell/app.hpp"

namespace quib::app_client {

// Debug form of a send into a channel whose receivers are gone.
inline constexpr std::string_view kSendErrorDebug = "SendError { .. }";

// A channel holding one current value: one sending end, any number of receiving ends. Sending
// fails once no receiving end is left. Thread-safe.
template <class T>
class LatestValue {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    T value{};
    std::uint64_t version = 0;
    int receivers = 0;
  };

 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
    Receiver(const Receiver& other) : Receiver(other.state_) {}
    ~Receiver() {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // Waits until the value changes from what this receiver saw last (at most `limit`).
    template <class Duration>
    bool wait_changed(Duration limit) {
      std::unique_lock lock(state_->mutex);
      bool changed = state_->changed.wait_for(lock, limit, [&] { return state_->version != seen_; });
      seen_ = state_->version;
      return changed;
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // False when no receiving end is left.
    bool send(T value) {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->value = std::move(value);
      ++state_->version;
      state_->changed.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

using CancelSender = LatestValue<bool>::Sender;
using CancelReceiver = LatestValue<bool>::Receiver;

// `cancel_http_response_<response id>`: sets the send's cancel value to true. The listener stays
// registered; once the send has ended every event logs "Failed to send cancel event for request "
// (or "... for ephemeral request ", for an unsaved request's send).
shell::ListenerId listen_send_cancel(shell::App& app, std::string_view response_id,
                                     CancelSender sender, bool ephemeral);

enum class WatchKind { Git, Sync };

// The stop event of a git worktree watch or a sync-directory watch: removes its own listener,
// then signals the watcher; a watcher that already ended logs "Failed to send git watch cancel
// signal " (target quib_app_client::git_watcher) or "Failed to send cancel signal to watcher "
// (target quib_app_client::sync_ext).
shell::ListenerId listen_watch_stop(shell::App& app, std::string event, CancelSender stop,
                                    WatchKind kind);

}  // namespace quib::app_client
