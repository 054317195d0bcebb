// Invariants asserted in the checking builds (Check and Debug; the Check build defines NDEBUG, so
// `assert` is off there) and nothing in the others: a broken one prints what broke and aborts.
// The first is our own rule that nothing logs or calls out while holding a lock: the mutexes
// that guard state near a log line, a spawn or a write are TrackedMutex, which counts the locks a
// thread holds, and the log sink asserts the count is zero.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace quib::checks {

// Whether this build asserts its invariants.
bool enabled();

// Aborts, saying `what`, when the invariant does not hold in a checking build.
void invariant(bool holds, std::string_view what);

namespace detail {
void note_locked();
void note_unlocked();
}  // namespace detail

// The TrackedMutexes the calling thread holds now (always 0 in a build without checks).
std::size_t tracked_locks_held();

// The check a log sink (or any call out) makes: no tracked lock is held by this thread.
inline void expect_no_tracked_lock(std::string_view what) {
  if (enabled()) invariant(tracked_locks_held() == 0, what);
}

// A std::mutex whose holders are counted per thread. Use it with std::lock_guard,
// std::unique_lock, and std::condition_variable_any (its waits release and take it again).
class TrackedMutex {
 public:
  void lock() {
    mutex_.lock();
    detail::note_locked();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    detail::note_locked();
    return true;
  }
  void unlock() {
    detail::note_unlocked();
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

}  // namespace quib::checks

// An invariant written as its condition, which names itself (file, line and text) when broken.
// The condition is evaluated only in a checking build, so it must have no effect of its own.
#define QUIB_CHECK_TEXT_(line) #line
#define QUIB_CHECK_LINE_(line) QUIB_CHECK_TEXT_(line)
#define QUIB_CHECK(condition)                                                                  \
  (::quib::checks::enabled()                                                                   \
       ? ::quib::checks::invariant(static_cast<bool>(condition),                               \
                                   __FILE__ ":" QUIB_CHECK_LINE_(__LINE__) ": " #condition)    \
       : (void)0)
