// The git lane: threads of their own for work on git repositories, apart from the runtime's
// blocking pool. A damaged repository can keep libgit2 or git from ever finishing (a read that
// blocks, a loop on bad data), and such a thread cannot be taken back; so the lane runs a few at
// most, a waiter gives up after its limit and leaves the work to end on its thread, and while
// every thread holds work given up on, new work is refused at once instead of waiting in line.
// Threads start as work needs them and are kept for the next.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quib::app_client {

class GitLane {
 public:
  class Job;
  struct State;

  explicit GitLane(std::size_t threads);
  // Stops taking work without waiting: threads still running are left to end on their own.
  ~GitLane();
  GitLane(const GitLane&) = delete;
  GitLane& operator=(const GitLane&) = delete;

  // Puts `work` in line. Refused, with the reason, once the lane stops or while every thread
  // holds work whose waiter gave up. The token is stopped when the waiter gives up or the lane
  // stops; work that can look at it ends early, the rest runs to its end.
  [[nodiscard]] std::expected<std::shared_ptr<Job>, std::string> submit(
      std::function<void(std::stop_token)> work);

  enum class Wait : std::uint8_t { Done, Refused, TimedOut, Stopped };
  struct Waited {
    Wait outcome = Wait::Done;
    std::string refusal;  // why the lane refused the work
  };
  // Runs `work` and waits for it on the calling thread, at most `limit`, and only while
  // `stop_fd` (an eventfd or pipe, -1 for none) is not readable; work not done by then is given
  // up on. What `work` leaves for the caller must be guarded by a lock of its own.
  [[nodiscard]] Waited run_and_wait(std::function<void(std::stop_token)> work,
                                    std::chrono::milliseconds limit, int stop_fd);

  // Stops taking work, drops the work in line, stops the running work's tokens and waits at most
  // `limit` for the threads: true when all have ended and been joined.
  [[nodiscard]] bool stop(std::chrono::milliseconds limit);

 private:
  static void loop(const std::shared_ptr<State>& state);

  // Shared with the threads, which may outlive the lane.
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by the state's mutex
};

// One piece of work on the lane, as its waiter holds it.
class GitLane::Job {
 public:
  // The waiter gives up: work still in line never runs; running work has its token stopped and
  // holds its thread as stuck until it ends.
  void abandon();

 private:
  friend class GitLane;
  enum class Phase : std::uint8_t { Queued, Running, Ended, Dropped };

  std::function<void(std::stop_token)> work_;
  std::stop_source stop_;
  std::weak_ptr<State> state_;
  Phase phase_ = Phase::Queued;  // guarded by the state's mutex, as is abandoned_
  bool abandoned_ = false;
};

// "30 s", "1.5 s": a limit as the errors give it.
std::string seconds_text(std::chrono::milliseconds limit);

}  // namespace quib::app_client
