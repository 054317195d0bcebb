#include "alarms.hpp"

namespace quib::http {

Alarms& Alarms::shared() {
  static Alarms alarms;
  return alarms;
}

Alarms::Alarms() : thread_([this] { run(); }) {}

Alarms::~Alarms() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::shared_ptr<void> Alarms::at(Clock::time_point at, std::function<void()> wake) {
  Key key;
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    key = Key{at, next_++};
    // Two statements: the operands of == may be read in either order.
    const auto placed = due_.emplace(key, std::move(wake)).first;
    first = placed == due_.begin();
  }
  // The first one due now: the thread waits for it instead.
  if (first) changed_.notify_all();
  return std::shared_ptr<void>(nullptr, [this, key](void*) { forget(key); });
}

void Alarms::forget(const Key& key) {
  std::function<void()> dropped;  // destroyed with no lock held
  const std::lock_guard lock(mutex_);
  if (const auto found = due_.find(key); found != due_.end()) {
    dropped = std::move(found->second);
    due_.erase(found);
  }
}

void Alarms::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the wait lets the lock go, and a forget may erase the alarm meanwhile.
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      changed_.wait_until(lock, when);
      continue;
    }
    auto wake = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    wake();
    wake = nullptr;
    lock.lock();
  }
}

}  // namespace quib::http
