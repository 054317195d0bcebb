// A caller's cancel as the work a command starts sees it, for work that outlives the command's
// reply (a WebSocket connection, a gRPC call): its caller cancels it while it starts and once it
// runs alike. The command layer makes one from the call's scope; without a caller there is none,
// and nothing stops.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace quib::app_client {

class CallerCancel {
 public:
  CallerCancel() = default;
  // `stop` is requested when the caller cancels, for as long as `hearing` (what hears the cancel)
  // is held.
  CallerCancel(std::stop_token stop, std::shared_ptr<void> hearing)
      : stop_(std::move(stop)), hearing_(std::move(hearing)) {}

  // Requested once the caller has cancelled.
  const std::stop_token& token() const { return stop_; }

  // Runs `stop` once when the caller cancels (at once when it has), for as long as the hold given
  // back lives; the hold keeps the cancel heard. Work that runs on after the reply keeps it for
  // its own life. Null when no caller can cancel.
  [[nodiscard]] std::shared_ptr<void> while_running(std::function<void()> stop) const {
    if (!stop_.stop_possible()) return nullptr;
    struct Held {
      Held(std::shared_ptr<void> heard, const std::stop_token& token, std::function<void()> stop)
          : hearing(std::move(heard)), callback(token, std::move(stop)) {}
      std::shared_ptr<void> hearing;
      std::stop_callback<std::function<void()>> callback;  // goes first, before what it hears
    };
    return std::make_shared<Held>(hearing_, stop_, std::move(stop));
  }

 private:
  std::stop_token stop_;
  std::shared_ptr<void> hearing_;
};

}  // namespace quib::app_client
