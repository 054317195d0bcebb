// What a checkpointer tells its observer, gathered for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "wal_checkpointer.hpp"

namespace quib::database {

// The commits and passes told of, and the last pass that ended: the log it found, what it copied,
// and the commits told of when it started.
struct Passes {
  std::mutex mutex;
  std::condition_variable ended;
  int commits = 0;
  int started = 0;
  int finished = 0;
  int commits_at_start = 0;
  int last_commits_at_start = -1;
  int log = -1;
  int copied = -1;
  int whole = 0;  // passes that copied the whole log they found

  detail::CheckpointObserver observer() {
    return {[this](int) {
              const std::lock_guard lock(mutex);
              ++commits;
            },
            [this] {
              const std::lock_guard lock(mutex);
              ++started;
              commits_at_start = commits;
            },
            [this](int pages, int done) {
              {
                const std::lock_guard lock(mutex);
                ++finished;
                last_commits_at_start = commits_at_start;
                log = pages;
                copied = done;
                if (pages > 0 && done == pages) ++whole;
              }
              ended.notify_all();
            }};
  }
  // Waits for a pass that started after every commit so far was told and copied the whole log
  // it found (none, when the one before it had started it over).
  bool wait_caught_up() {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, std::chrono::seconds(60), [&] {
      return last_commits_at_start == commits && log >= 0 && copied == log;
    });
  }
  // Waits for `count` passes to end.
  bool wait_finished(int count) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, std::chrono::seconds(60), [&] { return finished >= count; });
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
  int wholes() {
    const std::lock_guard lock(mutex);
    return whole;
  }
};

}  // namespace quib::database
