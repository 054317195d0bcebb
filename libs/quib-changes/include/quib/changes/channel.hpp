// Where committed changes go. A write transaction hands its payloads over only after COMMIT, in
// write order, as runs handed over together. The change channel is a `ChangeQueue` (the receiving end, owned by
// whoever drains it) fed through a `ChangeSender` (the sending end, shared by every copy of the
// QueryManager); `ChangeQueue` stands in until there is an async runtime to host the channel.
// The channel carries whatever payload the store hands it, so it is written over that type.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quib::changes {

template <class Payload>
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // Must not block: the caller still holds the write connection. A sink whose receiver is gone
  // drops the run silently; the data is committed already.
  virtual void send(std::vector<Payload> run) = 0;
  // The runs of one transaction, together.
  virtual void send_runs(std::vector<std::vector<Payload>> runs) {
    for (auto& run : runs) send(std::move(run));
  }
};

// What a payload weighs in the queue: `change_weight(payload)` where the payload's namespace
// gives one (its large members' bytes), else nothing.
template <class Payload>
std::size_t weight_of(const Payload& payload) {
  if constexpr (requires { { change_weight(payload) } -> std::convertible_to<std::size_t>; }) {
    return change_weight(payload);
  } else {
    return 0;
  }
}

// An unbounded first-in-first-out queue of payloads, safe to fill and drain from any threads.
// Runs are kept as they came: a payload is as wide as the widest record, and a run of an import
// moved into a second list would be held twice. The queue cannot refuse a run (its sender holds
// the write connection), so a writer that can outpace the receiver, a stream's recorder, asks
// first to be told once the queue is light enough (`when_lighter_than`).
template <class Payload>
class ChangeQueue final : public ChangeSink<Payload> {
 public:
  // Dropped once the queue is closed.
  void send(std::vector<Payload> run) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      push_locked(std::move(run));
    }
    ready_.notify_all();
  }
  // Queued under one lock, so a receiver takes a transaction's payloads together.
  void send_runs(std::vector<std::vector<Payload>> runs) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      for (auto& run : runs) push_locked(std::move(run));
    }
    ready_.notify_all();
  }

  // Ends the channel: waiting receivers wake, what is queued can still be taken, and every
  // writer waiting for room is told (nothing will be held for it any more).
  void close() {
    std::vector<std::function<void()>> told;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& waiter : waiters_) told.push_back(std::move(waiter.ready));
      waiters_.clear();
    }
    ready_.notify_all();
    for (auto& ready : told) ready();
  }

  // Waits for the next payload; none once the queue is closed and empty.
  std::optional<Payload> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !runs_.empty(); });
    return pop_and_tell(lock);
  }

  std::optional<Payload> try_receive() {
    std::unique_lock lock(mutex_);
    return pop_and_tell(lock);
  }

  // Waits at most `wait` for a payload.
  std::optional<Payload> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !runs_.empty(); });
    return pop_and_tell(lock);
  }

  // Everything queued so far, oldest first.
  std::vector<Payload> drain() {
    std::unique_lock lock(mutex_);
    std::vector<Payload> out;
    while (auto payload = pop_locked()) out.push_back(std::move(*payload));
    tell(lock);
    return out;
  }

  // Calls `ready` once the payloads queued weigh less than `limit`: at once when they do now
  // (or the queue is closed), else on the thread that takes the payload bringing them under
  // it. Never under the queue's lock.
  void when_lighter_than(std::size_t limit, std::function<void()> ready) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && weight_ >= limit) {
        waiters_.push_back({limit, std::move(ready)});
        return;
      }
    }
    ready();
  }

  // What the payloads queued weigh (weight_of), for a look from outside.
  std::size_t weight() const {
    std::lock_guard lock(mutex_);
    return weight_;
  }

 private:
  struct Waiter {
    std::size_t limit;
    std::function<void()> ready;
  };

  void push_locked(std::vector<Payload> run) {
    if (run.empty()) return;
    for (const Payload& payload : run) weight_ += weight_of(payload);
    runs_.push_back(std::move(run));
  }

  std::optional<Payload> pop_locked() {
    if (runs_.empty()) return std::nullopt;
    Payload front = std::move(runs_.front()[taken_]);
    const std::size_t weight = weight_of(front);
    weight_ -= std::min(weight, weight_);
    if (++taken_ == runs_.front().size()) {
      runs_.pop_front();
      taken_ = 0;
    }
    return front;
  }

  std::optional<Payload> pop_and_tell(std::unique_lock<std::mutex>& lock) {
    auto payload = pop_locked();
    if (payload) tell(lock);
    return payload;
  }

  // Tells the waiters the queue is now light enough for, after letting go of the lock.
  void tell(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> told;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (weight_ < it->limit) {
        told.push_back(std::move(it->ready));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& ready : told) ready();
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<Payload>> runs_;  // none empty
  std::size_t taken_ = 0;                       // of the first run
  std::size_t weight_ = 0;                      // of the payloads in runs_ not yet taken
  std::vector<Waiter> waiters_;
  bool closed_ = false;
};

// The sending end of the change channel. It does not keep the receiver alive: once the receiving
// end is gone, runs are dropped silently instead of piling up where nobody drains them.
template <class Payload>
class ChangeSender final : public ChangeSink<Payload> {
 public:
  explicit ChangeSender(const std::shared_ptr<ChangeSink<Payload>>& receiver) : receiver_(receiver) {}

  void send(std::vector<Payload> run) override {
    if (auto receiver = receiver_.lock()) receiver->send(std::move(run));
  }
  void send_runs(std::vector<std::vector<Payload>> runs) override {
    if (auto receiver = receiver_.lock()) receiver->send_runs(std::move(runs));
  }

 private:
  std::weak_ptr<ChangeSink<Payload>> receiver_;
};

}  // namespace quib::changes
