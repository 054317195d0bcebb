// A stand-in for the threads a lookup of the system resolver runs on, for a name server that
// answers only when the test says: the lookups handed in are kept, unrun, until `release`, and
// each then runs on a thread of its own (so does every lookup handed in after).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quib::http::test_support {

class HeldLookups {
 public:
  using Task = std::move_only_function<void()>;

  HeldLookups() = default;
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;
  // Runs what is still held, and joins every lookup.
  ~HeldLookups() {
    release();
    std::vector<std::thread> threads;
    {
      const std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  // The runner to hand in; it must not outlive this.
  std::function<void(Task)> runner() {
    return [this](Task task) {
      {
        const std::lock_guard lock(mutex_);
        if (released_) {
          threads_.emplace_back(std::move(task));
          return;
        }
        held_.push_back(std::move(task));
      }
      changed_.notify_all();
    };
  }

  // Waits until `count` lookups have been handed in and held.
  void wait_for_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_.size() >= count; });
  }

  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }

  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& task : held_) threads_.emplace_back(std::move(task));
    held_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Task> held_;
  std::vector<std::thread> threads_;
  bool released_ = false;
};

}  // namespace quib::http::test_support
