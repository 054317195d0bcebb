// The threads for work that waits on the outside (runtime.hpp).
#include <system_error>
#include <utility>

#include "quib/checks/checks.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::shell {

OutsideThreads::OutsideThreads(std::size_t kept, std::size_t most, std::chrono::milliseconds idle_end)
    : kept_(kept == 0 ? 1 : kept), most_(most < kept_ ? kept_ : most), idle_end_(idle_end) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kept_; ++i) start_thread();
}

void OutsideThreads::start_thread() {
  auto at = threads_.emplace(threads_.end());
  try {
    *at = std::thread([this, at] { run(at); });
  } catch (...) {
    threads_.erase(at);
    throw;
  }
  // Free from its start: the posts that come before it first waits find it so.
  ++idle_;
}

OutsideThreads::~OutsideThreads() {
  stop();
  drop_pending();
}

void OutsideThreads::post(std::move_only_function<void()> task) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    // Once stopped it stays unrun, for drop_pending: a task's handler is never destroyed inside
    // the call that hands it over.
    queue_.push_back(std::move(task));
    if (stopping_) return;
    // Each task finds a thread free or one of its own, up to the most; past that, or when no
    // thread can be started, it waits for one of those running.
    bool started = false;
    if (idle_ < queue_.size() && threads_.size() < most_) {
      try {
        start_thread();
        started = true;
      } catch (const std::system_error&) {
      }
    }
    if (!started) wake_.notify_one();
    ended.swap(ended_);
  }
  for (auto& thread : ended) thread.join();
}

void OutsideThreads::run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Counted in idle_ while it has no task: from its start, and again after each task.
    const bool woken = wake_.wait_for(lock, idle_end_, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    if (!woken) {
      // A thread past the kept ones ends after a while without work; the next post or the stop
      // joins it.
      if (threads_.size() <= kept_) continue;
      --idle_;
      ended_.splice(ended_.end(), threads_, self);
      return;
    }
    --idle_;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

void OutsideThreads::stop() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.splice(all.end(), threads_);
    all.splice(all.end(), ended_);
  }
  wake_.notify_all();
  for (auto& thread : all) {
    // Never from one of these threads (a task's own work does not stop the runtime).
    QUIB_CHECK(thread.get_id() != std::this_thread::get_id());
    if (thread.joinable()) thread.join();
  }
}

void OutsideThreads::drop_pending() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    QUIB_CHECK(stopping_);
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped task's handler may post work of its own.
}

std::size_t OutsideThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace quib::shell
