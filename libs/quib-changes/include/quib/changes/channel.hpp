// Where committed changes go. A write transaction hands its payloads over only after COMMIT, in
// write order, as runs handed over together. The change channel is a `ChangeQueue` (the receiving end, owned by
// whoever drains it) fed through a `ChangeSender` (the sending end, shared by every copy of the
// QueryManager); `ChangeQueue` stands in until there is an async runtime to host the channel.
// The channel carries whatever payload the store hands it, so it is written over that type.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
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

// An unbounded first-in-first-out queue of payloads, safe to fill and drain from any threads.
// Runs are kept as they came: a payload is as wide as the widest record, and a run of an import
// moved into a second list would be held twice.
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
    ready_.wait(lock, [this] { return closed_ || !runs_.empty(); });
    return pop_locked();
  }

  std::optional<Payload> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits at most `wait` for a payload.
  std::optional<Payload> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !runs_.empty(); });
    return pop_locked();
  }

  // Everything queued so far, oldest first.
  std::vector<Payload> drain() {
    std::lock_guard lock(mutex_);
    std::vector<Payload> out;
    while (auto payload = pop_locked()) out.push_back(std::move(*payload));
    return out;
  }

 private:
  void push_locked(std::vector<Payload> run) {
    if (!run.empty()) runs_.push_back(std::move(run));
  }

  std::optional<Payload> pop_locked() {
    if (runs_.empty()) return std::nullopt;
    Payload front = std::move(runs_.front()[taken_]);
    if (++taken_ == runs_.front().size()) {
      runs_.pop_front();
      taken_ = 0;
    }
    return front;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<Payload>> runs_;  // none empty
  std::size_t taken_ = 0;                       // of the first run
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
