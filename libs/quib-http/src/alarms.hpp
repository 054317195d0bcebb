// One thread that calls wakes at their times, for the waits of a send that no socket ends (its
// host's lookup past the send's timeout). Started on first use; stopped and joined when the
// process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quib::http {

class Alarms {
 public:
  using Clock = std::chrono::steady_clock;

  static Alarms& shared();

  Alarms();
  ~Alarms();
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;

  // Calls `wake` once at `at`, from the alarms' thread (so it must not block), unless the alarm
  // given back is let go first.
  [[nodiscard]] std::shared_ptr<void> at(Clock::time_point at, std::function<void()> wake);

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  void forget(const Key& key);
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::function<void()>> due_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quib::http
