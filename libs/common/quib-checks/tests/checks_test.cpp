// The counted mutex: each way of taking it counts, each way of letting it go uncounts, waits
// included; and a broken invariant stops a checking build.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quib/checks/checks.hpp"

namespace quib::checks {
namespace {

TEST(TrackedMutex, CountsTheLocksThisThreadHolds) {
  if (!enabled()) GTEST_SKIP() << "a build without checks counts nothing";
  TrackedMutex first;
  TrackedMutex second;
  EXPECT_EQ(tracked_locks_held(), 0u);
  {
    const std::lock_guard a(first);
    std::unique_lock b(second, std::try_to_lock);
    ASSERT_TRUE(b.owns_lock());
    EXPECT_EQ(tracked_locks_held(), 2u);
    b.unlock();
    EXPECT_EQ(tracked_locks_held(), 1u);
    // Held elsewhere, a try fails and counts nothing.
    std::thread([&] {
      EXPECT_FALSE(first.try_lock());
      EXPECT_EQ(tracked_locks_held(), 0u);
    }).join();
  }
  EXPECT_EQ(tracked_locks_held(), 0u);
  // A wait lets go of the lock while it waits and holds it again after.
  std::condition_variable_any changed;
  bool ready = false;
  std::unique_lock lock(first);
  std::thread other([&] {
    const std::lock_guard taken(first);
    ready = true;
    changed.notify_one();
  });
  changed.wait(lock, [&] { return ready; });
  EXPECT_EQ(tracked_locks_held(), 1u);
  lock.unlock();
  other.join();
  EXPECT_EQ(tracked_locks_held(), 0u);
}

TEST(InvariantDeathTest, ABrokenOneStopsACheckingBuild) {
  if (!enabled()) GTEST_SKIP() << "a build without checks asserts nothing";
  invariant(true, "never said");
  EXPECT_DEATH(invariant(false, "the pool's loan came back twice"), "Invariant broken: the pool's loan came back twice");
  TrackedMutex mutex;
  EXPECT_DEATH(
      {
        const std::lock_guard lock(mutex);
        expect_no_tracked_lock("a call out under a lock");
      },
      "Invariant broken: a call out under a lock");
}

}  // namespace
}  // namespace quib::checks
