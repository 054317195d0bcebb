// Where committed changes go. A write transaction hands its payloads over only after COMMIT, as
// one run in write order. The change channel is a `ChangeQueue` (the receiving end, owned by
// whoever drains it) fed through a `ChangeSender` (the sending end, shared by every copy of the
// QueryManager); `ChangeQueue` stands in until there is an async runtime to host the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quib/models/any_model.hpp"

namespace quib::changes {

class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // Must not block: the caller still holds the write connection. A sink whose receiver is gone
  // drops the run silently; the data is committed already.
  virtual void send(std::vector<models::ModelPayload> run) = 0;
};

// An unbounded first-in-first-out queue of payloads, safe to fill and drain from any threads.
class ChangeQueue final : public ChangeSink {
 public:
  // Dropped once the queue is closed.
  void send(std::vector<models::ModelPayload> run) override;

  // Ends the channel: waiting receivers wake, what is queued can still be taken.
  void close();

  // Waits for the next payload; none once the queue is closed and empty.
  std::optional<models::ModelPayload> receive();
  std::optional<models::ModelPayload> try_receive();
  // Waits at most `wait` for a payload.
  std::optional<models::ModelPayload> receive(std::chrono::milliseconds wait);

  // Everything queued so far, oldest first.
  std::vector<models::ModelPayload> drain();

 private:
  std::optional<models::ModelPayload> pop_locked();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<models::ModelPayload> items_;
  bool closed_ = false;
};

// The sending end of the change channel. It does not keep the receiver alive: once the receiving
// end is gone, runs are dropped silently instead of piling up where nobody drains them.
class ChangeSender final : public ChangeSink {
 public:
  explicit ChangeSender(const std::shared_ptr<ChangeSink>& receiver) : receiver_(receiver) {}

  void send(std::vector<models::ModelPayload> run) override {
    if (auto receiver = receiver_.lock()) receiver->send(std::move(run));
  }

 private:
  std::weak_ptr<ChangeSink> receiver_;
};

}  // namespace quib::changes
