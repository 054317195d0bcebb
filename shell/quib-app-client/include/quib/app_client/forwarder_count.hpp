// The tasks that record a live connection's traffic (WebSocket and gRPC streams), counted so that
// shutdown can wait for their last writes, with the most bytes one of them held at once.
// Thread-safe.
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
  // A recording that has ended, with the most bytes it held at once (read, not yet stored: its
  // byte budgets' peaks).
  void note_held(std::size_t peak);
  // The most of those noted so far.
  std::size_t most_held() const;

  // A recording that held this much is followed by a trim of the heap (recording_ended).
  static constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t most_held_ = 0;
};

}  // namespace quib::app_client
