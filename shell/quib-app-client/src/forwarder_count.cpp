// The count of recording tasks that shutdown waits on.
#include "quib/app_client/forwarder_count.hpp"

#include <algorithm>
#include <utility>

namespace quib::app_client {

// The count must not be null, since its mutex is locked at once.
ForwarderCount::Token::Token(std::shared_ptr<ForwarderCount> owner) : owner_(std::move(owner)) {
  const std::lock_guard lock(owner_->mutex_);
  ++owner_->running_;
}

ForwarderCount::Token::~Token() {
  if (!owner_) return;
  // The lock goes before the member owner_ does, so the mutex outlives its unlock even when this
  // token holds the last reference.
  const std::lock_guard lock(owner_->mutex_);
  if (--owner_->running_ == 0) owner_->idle_.notify_all();
}

ForwarderCount::Token ForwarderCount::enter(const std::shared_ptr<ForwarderCount>& count) {
  return Token(count);
}

bool ForwarderCount::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // True at once when nothing runs, even past the deadline; false if tasks still run when it
  // comes.
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

std::size_t ForwarderCount::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

void ForwarderCount::note_held(std::size_t peak) {
  const std::lock_guard lock(mutex_);
  // Keeps the highest peak: notes of 3, 7 and 5 leave 7.
  most_held_ = std::max(most_held_, peak);
}

std::size_t ForwarderCount::most_held() const {
  const std::lock_guard lock(mutex_);
  return most_held_;
}

}  // namespace quib::app_client
