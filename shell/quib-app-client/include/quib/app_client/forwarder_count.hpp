// The tasks that record a live connection's traffic (WebSocket and gRPC streams), counted so that
// shutdown can wait for their last writes. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quib::app_client {

class ForwarderCount {
 public:
  class Token {
   public:
    explicit Token(std::shared_ptr<ForwarderCount> owner);
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&&) = delete;
    ~Token();

   private:
    std::shared_ptr<ForwarderCount> owner_;
  };
  static Token enter(const std::shared_ptr<ForwarderCount>& count);
  // False when some still run at `deadline`. Blocks the calling thread.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace quib::app_client
