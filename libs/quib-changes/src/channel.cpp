/*
 * Holds payloads in one deque that senders append to a run at a time and receivers empty from the
 * front. Every public method takes the queue's mutex itself, and `pop_locked` relies on its caller
 * holding it.
 */
#include "quib/changes/channel.hpp"

#include <iterator>
#include <utility>

namespace quib::changes {

using models::ModelPayload;

void ChangeQueue::send(std::vector<ModelPayload> run) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& payload : run) items_.push_back(std::move(payload));
  }
  // Wakes all waiters, since one run may carry payloads for several of them.
  ready_.notify_all();
}

void ChangeQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<ModelPayload> ChangeQueue::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
  return pop_locked();
}

std::optional<ModelPayload> ChangeQueue::try_receive() {
  std::lock_guard lock(mutex_);
  return pop_locked();
}

std::optional<ModelPayload> ChangeQueue::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The wait's result is not needed: after a timeout with nothing queued, the pop gives none.
  ready_.wait_for(lock, wait, [this] { return !items_.empty(); });
  return pop_locked();
}

std::vector<ModelPayload> ChangeQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<ModelPayload> out(std::make_move_iterator(items_.begin()),
                                std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

std::optional<ModelPayload> ChangeQueue::pop_locked() {
  if (items_.empty()) return std::nullopt;
  ModelPayload front = std::move(items_.front());
  items_.pop_front();
  return front;
}

}  // namespace quib::changes
