// The runtime's threads for work that waits on the outside: a task that never ends holds its own
// thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/shell/runtime.hpp"

namespace quib::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far past any wait of a passing run: a guard against a hang, not a timing.
constexpr auto kHang = 60s;

// Opens a gate once, at the latest when the test ends, so that no task is left waiting.
struct Opens {
  std::latch& gate;
  bool opened = false;
  void now() {
    if (!std::exchange(opened, true)) gate.count_down();
  }
  ~Opens() { now(); }
};

// Each task waits on a peer that answers nothing until the gate opens, as a silent server does.
TEST(OutsideThreads, TasksThatNeverEndLeaveTheNextOneAThreadOfItsOwn) {
  constexpr int kWaiting = 40;
  std::atomic<int> started = 0;
  std::latch gate(1);
  Runtime runtime(1, 1, 2);
  Opens opens{gate};
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<int> {
          co_return co_await run_outside(runtime, [&] {
            ++started;
            gate.wait();
            return 1;
          });
        },
        asio::use_future));
  }
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (started < kWaiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(started, kWaiting) << "every waiting task runs at once";
  EXPECT_EQ(runtime.outside().threads(), static_cast<std::size_t>(kWaiting));

  auto next = asio::co_spawn(
      runtime.executor(), [&]() -> asio::awaitable<int> { co_return co_await run_outside(runtime, [] { return 7; }); },
      asio::use_future);
  ASSERT_EQ(next.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(next.get(), 7);

  opens.now();
  for (auto& each : waiting) {
    ASSERT_EQ(each.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(each.get(), 1);
  }
}

TEST(OutsideThreads, ATasksFailureReachesItsCaller) {
  Runtime runtime(1, 1, 1);
  auto failing = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<int> {
        co_return co_await run_outside(runtime, []() -> int { throw std::runtime_error("refused"); });
      },
      asio::use_future);
  ASSERT_EQ(failing.wait_for(kHang), std::future_status::ready);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// A cancel of the caller reaches a stoppable task through its token where it waits, and the
// caller resumes only once the task has returned; without a cancel the token never stops.
TEST(OutsideThreads, ACancelOfTheCallerStopsAStoppableTaskWhereItWaits) {
  Runtime runtime(2, 1, 1);
  auto strand = asio::make_strand(runtime.executor());
  asio::steady_timer started(strand, asio::steady_timer::time_point::max());
  std::atomic<bool> returned = false;
  auto waits = [&](std::stop_token stop) {
    asio::post(strand, [&] { started.cancel(); });
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    returned = true;
  };
  auto cancelled = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto either = run_stoppable(runtime.outside(), waits) || started.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(either);
        co_return returned.load();
      },
      asio::use_future);
  ASSERT_EQ(cancelled.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(cancelled.get()) << "the caller resumed before its task returned";

  auto plain = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        bool stopped = true;
        auto running = run_stoppable(runtime.outside(), [&](std::stop_token stop) { stopped = stop.stop_requested(); });
        co_await std::move(running);
        co_return stopped;
      },
      asio::use_future);
  ASSERT_EQ(plain.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(plain.get());
}

// Past the most, tasks wait for a thread; once the work is gone, the threads beyond the kept
// ones end.
TEST(OutsideThreads, RunAtMostTheirBoundAndEndThoseBeyondTheKeptWhenIdle) {
  OutsideThreads threads(1, 3, 5ms);
  std::latch gate(1);
  std::latch ran(5);
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  for (int i = 0; i < 5; ++i) {
    threads.post([&] {
      const int now = ++running;
      for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      ran.count_down();
    });
  }
  EXPECT_EQ(threads.threads(), 3u);
  gate.count_down();
  ran.wait();
  EXPECT_LE(most_running.load(), 3);

  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (threads.threads() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(threads.threads(), 1u);

  // A retired thread is joined, and a task posted after it runs.
  std::promise<void> again;
  threads.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(kHang), std::future_status::ready);
}

// A lookup gets a thread of its own up to the most, and one past that waits for a thread to end
// its lookup.
TEST(LookupThreads, EachLookupHasAThreadOfItsOwnUpToTheMost) {
  LookupThreads threads(2);
  std::latch gate(1);
  Opens opens{gate};
  std::latch two_started(2);
  std::atomic<int> ended = 0;
  std::latch third_ran(1);
  for (int i = 0; i < 2; ++i) {
    threads.post([&] {
      two_started.count_down();
      gate.wait();
      ++ended;
    });
  }
  two_started.wait();
  threads.post([&] { third_ran.count_down(); });
  EXPECT_EQ(threads.running(), 2u);
  EXPECT_FALSE(third_ran.try_wait());
  opens.now();
  third_ran.wait();
  EXPECT_GE(ended.load(), 1);  // on the thread of one that ended
  EXPECT_EQ(threads.stop(kHang), 0u);
  EXPECT_EQ(ended.load(), 2);
}

// At the stop a lookup that does not return is let go, unjoined, and finds its state when it
// does; the lookups still waiting, and those posted after, are destroyed unrun.
TEST(LookupThreads, TheStopLetsGoALookupThatHasNotReturned) {
  std::latch gate(1);
  Opens opens{gate};
  std::latch started(1);
  std::latch returned(1);
  std::atomic<int> unrun = 0;
  struct CountsUnrun {
    std::atomic<int>* count;
    bool ran = false;
    CountsUnrun(std::atomic<int>& c) : count(&c) {}
    CountsUnrun(CountsUnrun&& other) noexcept : count(std::exchange(other.count, nullptr)), ran(other.ran) {}
    ~CountsUnrun() {
      if (count && !ran) ++*count;
    }
    void operator()() { ran = true; }
  };
  std::chrono::steady_clock::duration stop_took{};
  {
    LookupThreads threads(1);
    threads.post([&] {
      started.count_down();
      gate.wait();
      returned.count_down();
    });
    started.wait();
    threads.post(CountsUnrun(unrun));  // waits for the one thread
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(threads.stop(50ms), 1u);
    stop_took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(unrun.load(), 1);
    threads.post(CountsUnrun(unrun));
    EXPECT_EQ(unrun.load(), 2);
    EXPECT_EQ(threads.running(), 1u);
  }
  EXPECT_LT(stop_took, kHang);
  // The owner is gone; the let-go thread ends on its own.
  opens.now();
  returned.wait();
}

}  // namespace
}  // namespace quib::shell
