// Where committed changes go. A write transaction hands its payloads over only after COMMIT, as
// one run in write order. The change channel is a `ChangeQueue` (the receiving end, owned by
// whoever drains it) fed through a `ChangeSender` (the sending end, shared by every copy of the
// QueryManager); `ChangeQueue` stands in until there is an async runtime to host the channel.
// The channel carries whatever payload the store hands it, so it is written over that type.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quib::changes {

template <class Payload>
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // Must not block: the caller still holds the write connection. A sink whose receiver is gone
  // drops the run silently; the data is committed already.
  virtual void send(std::vector<Payload> run) = 0;
};

// An unbounded first-in-first-out queue of payloads, safe to fill and drain from any threads.
template <class Payload>
class ChangeQueue final : public ChangeSink<Payload> {
 public:
  // Dropped once the queue is closed.
  void send(std::vector<Payload> run) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      for (auto& payload : run) items_.push_back(std::move(payload));
    }
    ready_.notify_all();
  }

  // Ends the channel: waiting receivers wake, what is queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Waits for the next payload; none once the queue is closed and empty.
  std::optional<Payload> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  std::optional<Payload> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits at most `wait` for a payload.
  std::optional<Payload> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !items_.empty(); });
    return pop_locked();
  }

  // Everything queued so far, oldest first.
  std::vector<Payload> drain() {
    std::lock_guard lock(mutex_);
    std::vector<Payload> out(std::make_move_iterator(items_.begin()),
                             std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

 private:
  std::optional<Payload> pop_locked() {
    if (items_.empty()) return std::nullopt;
    Payload front = std::move(items_.front());
    items_.pop_front();
    return front;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Payload> items_;
  bool closed_ = false;
};

// The sending end of the change channel. It does not keep the receiver alive: once the receiving
// end is gone, runs are dropped silently instead of piling up where nobody drains them.
template <class Payload>
class ChangeSender final : public ChangeSink<Payload> {
 public:
  explicit ChangeSender(const std::shared_ptr<ChangeSink<Payload>>& receiver)
      : receiver_(receiver) {}

  void send(std::vector<Payload> run) override {
    if (auto receiver = receiver_.lock()) receiver->send(std::move(run));
  }

 private:
  std::weak_ptr<ChangeSink<Payload>> receiver_;
};

}  // namespace quib::changes
