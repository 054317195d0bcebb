// The bytes a stream's reader has handed on and its consumer not yet let go of, bounded: the
// reader takes room for each message before handing it on and waits while the consumer holds
// too much, so the peer is slowed by its transport's flow control (HTTP/2, TCP) instead of
// memory growing. A message larger than the whole budget still passes, alone. The consumer may
// also add what it makes of a message (its JSON text, its record) without waiting, and gives
// everything back once stored. Counted in bytes held, not messages: a count lets 64 MiB
// messages in by the hundred.
//
// Thread-safe: the reader waits on its executor, the consumer gives back from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "quib/checks/checks.hpp"
#include "quib/plugins/async.hpp"

namespace quib::plugins::async {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Room for `bytes`, waiting while others are held and these would pass the limit; false (and
  // nothing taken) once the consumer has closed the budget.
  asio::awaitable<bool> take(std::size_t bytes) {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Bell> bell;
      {
        const std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (held_ == 0 || held_ + bytes <= limit_) {
          grow(bytes);
          co_return true;
        }
        bell = waiters_.add(executor);
      }
      co_await wait_for(std::move(bell));
    }
  }
  // What the consumer makes of a message it holds: counted at once, never waited for.
  void add(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    grow(bytes);
  }
  void give_back(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    QUIB_CHECK(bytes <= held_);
    held_ -= bytes;
    waiters_.wake_all();
  }
  // The consumer is gone: a reader waiting for room stops waiting.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    waiters_.wake_all();
  }

  std::size_t limit() const { return limit_; }
  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return held_;
  }
  // The most ever held at once.
  std::size_t peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  void grow(std::size_t bytes) {
    held_ += bytes;
    peak_ = std::max(peak_, held_);
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  WaitList waiters_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  bool closed_ = false;
};

}  // namespace quib::plugins::async
