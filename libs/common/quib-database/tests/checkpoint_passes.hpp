// What a checkpointer tells its observer, gathered for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "wal_checkpointer.hpp"

namespace quib::database {

// The log after the last commit, the passes started, and the last pass that ended.
struct Passes {
  std::mutex mutex;
  std::condition_variable ended;
  int committed = 0;
  int started = 0;
  int finished = 0;
  int log = -1;
  int copied = -1;

  detail::CheckpointObserver observer() {
    return {[this](int pages) {
              const std::lock_guard lock(mutex);
              committed = pages;
            },
            [this] {
              const std::lock_guard lock(mutex);
              ++started;
            },
            [this](int pages, int done) {
              {
                const std::lock_guard lock(mutex);
                ++finished;
                log = pages;
                copied = done;
              }
              ended.notify_all();
            }};
  }
  // Waits for a pass that copied the whole log as the last commit left it.
  bool wait_caught_up() {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, std::chrono::seconds(60), [&] { return log == committed && copied == log; });
  }
  // Waits for any pass to end.
  bool wait_ended() {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, std::chrono::seconds(60), [&] { return finished > 0; });
  }
  int starts() {
    const std::lock_guard lock(mutex);
    return started;
  }
};

}  // namespace quib::database
