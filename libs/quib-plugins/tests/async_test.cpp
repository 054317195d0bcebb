// The asynchronous mutex and the bounded queue's waiting senders: served in the order they came,
// nobody arriving later going first, and a turn handed to a waiter that is cancelled or
// destroyed before taking it going on to the next; and the byte budget's rules. Each case steps single-threaded runtimes by
// hand, so the order of events is the test's; the last cases run many threads (for TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/plugins/async.hpp"
#include "quib/plugins/byte_budget.hpp"

namespace quib::plugins::async {
namespace {

using namespace std::chrono_literals;

// Starts `task` on `context`; `cancel`, when given, can cancel it.
void start(asio::io_context& context, asio::awaitable<void> task, asio::cancellation_signal* cancel = nullptr) {
  if (cancel) {
    asio::co_spawn(context, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(context, std::move(task), asio::detached);
  }
}

// Runs what is ready on `context` until nothing is: how many handlers ran.
std::size_t settle(asio::io_context& context) {
  context.restart();
  return context.poll();
}

// Cancels the task behind `signal`, which waits on `context`: its wait ends at once (and the task
// is due to run), but it does not run yet. Asio delivers the cancellation through the task's
// executor, as a handler of its own.
void cancel_wait(asio::cancellation_signal& signal, asio::io_context& context) {
  signal.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll_one();
}

// Takes the lock into `held` (and notes `name` in `order`).
asio::awaitable<void> take(AsyncMutex& mutex, std::optional<AsyncMutex::Guard>& held, std::vector<int>* order = nullptr,
                           int name = 0) {
  auto guard = co_await mutex.lock();
  if (order) order->push_back(name);
  held.emplace(std::move(guard));
}

TEST(AsyncMutex, HandsTheLockToWaitersInTheOrderTheyCame) {
  asio::io_context context;
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> holder;
  start(context, take(mutex, holder));
  settle(context);
  ASSERT_TRUE(holder);

  constexpr int kWaiters = 100;
  std::vector<int> order;
  std::vector<std::optional<AsyncMutex::Guard>> held(kWaiters + 1);
  for (int i = 0; i < kWaiters; ++i) {
    start(context, take(mutex, held[i], &order, i));
    settle(context);
  }
  EXPECT_TRUE(order.empty());

  // A locker that comes once the lock is handed on, but before the waiter runs, queues last.
  holder.reset();
  start(context, take(mutex, held[kWaiters], &order, kWaiters));
  EXPECT_LE(settle(context), 3u);
  for (int i = 0; i <= kWaiters; ++i) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(order.back(), i);
    held[i].reset();
    // Only the next waiter runs: waking all would run each of them to find the lock taken.
    EXPECT_LE(settle(context), 2u);
  }
  // Free again: the next locker takes it at once.
  std::optional<AsyncMutex::Guard> last;
  start(context, take(mutex, last));
  settle(context);
  EXPECT_TRUE(last);
}

TEST(AsyncMutex, AWaiterThatLeavesPassesItsTurnOn) {
  // How the first waiter (on a runtime of its own) leaves the line.
  struct Case {
    const char* name;
    enum { CancelledBeforeItsTurn, CancelledWithItsTurnComing, DestroyedWithItsTurnComing } how;
  };
  for (const auto& c : {Case{"cancelled before its turn", Case::CancelledBeforeItsTurn},
                        Case{"cancelled as its turn came", Case::CancelledWithItsTurnComing},
                        Case{"destroyed with its runtime as its turn came", Case::DestroyedWithItsTurnComing}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ours;
    auto theirs = std::make_unique<asio::io_context>();
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> holder, a, b;
    start(ours, take(mutex, holder));
    settle(ours);
    asio::cancellation_signal cancel_a;
    bool a_ended = false;
    auto first = [&]() -> asio::awaitable<void> {
      struct Ended {
        bool& flag;
        ~Ended() { flag = true; }
      } ended{a_ended};
      a.emplace(co_await mutex.lock());
    };
    start(*theirs, first(), &cancel_a);
    settle(*theirs);
    start(ours, take(mutex, b));
    settle(ours);

    switch (c.how) {
      case Case::CancelledBeforeItsTurn:
        cancel_wait(cancel_a, *theirs);
        settle(*theirs);
        EXPECT_TRUE(a_ended);
        holder.reset();
        break;
      case Case::CancelledWithItsTurnComing:
        cancel_wait(cancel_a, *theirs);
        holder.reset();  // the lock is handed to it before it runs
        settle(*theirs);
        EXPECT_TRUE(a_ended);
        break;
      case Case::DestroyedWithItsTurnComing:
        holder.reset();
        theirs.reset();  // the task never runs again
        EXPECT_TRUE(a_ended);
        break;
    }
    settle(ours);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
  }
}

// Sends `value` into the queue (and notes it in `sent` once queued).
asio::awaitable<void> put(Sender<int> sender, int value, std::vector<int>* sent = nullptr) {
  const bool queued = co_await sender.send(value);
  if (queued && sent) sent->push_back(value);
}

asio::awaitable<void> take_one(Receiver<int>& receiver, std::vector<int>& got) {
  auto item = co_await receiver.receive();
  if (item) got.push_back(*item);
}

TEST(Queue, SendersWaitingForRoomGoInTheOrderTheyCame) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_EQ(sender.try_send(0), Offer::Sent);
  for (int i = 1; i <= 4; ++i) {
    start(context, put(sender, i));
    settle(context);
  }
  std::vector<int> got;
  for (int i = 0; i <= 4; ++i) {
    start(context, take_one(receiver, got));
    // The slot freed is kept for the first waiting sender, even before it runs.
    if (i < 4) {
      EXPECT_EQ(sender.try_send(99), Offer::Full);
    }
    // The receiver and the one sender given the slot run, not every waiting sender.
    EXPECT_LE(settle(context), 3u);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sender.try_send(5), Offer::Sent);
}

TEST(Queue, ASenderThatLeavesPassesItsSlotOn) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed with its runtime as its slot came" : "cancelled as its slot came");
    asio::io_context ours;
    auto theirs = std::make_unique<asio::io_context>();
    auto [sender, receiver] = make_queue<int>(1);
    ASSERT_EQ(sender.try_send(0), Offer::Sent);
    asio::cancellation_signal cancel_first;
    std::vector<int> sent;
    start(*theirs, put(sender, 1, &sent), &cancel_first);
    settle(*theirs);
    start(ours, put(sender, 2, &sent));
    settle(ours);

    std::vector<int> got;
    if (!destroyed) cancel_wait(cancel_first, *theirs);
    start(ours, take_one(receiver, got));
    settle(ours);  // the slot freed is kept for the first sender
    if (destroyed) {
      theirs.reset();
    } else {
      settle(*theirs);
    }
    settle(ours);
    EXPECT_EQ(sent, std::vector<int>{2});
    start(ours, take_one(receiver, got));
    settle(ours);
    EXPECT_EQ(got, (std::vector<int>{0, 2}));
  }
}

TEST(Queue, ClosingWakesEveryWaitingSender) {
  asio::io_context context;
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_EQ(sender.try_send(0), Offer::Sent);
  int refused = 0;
  auto refused_send = [&](int value) -> asio::awaitable<void> {
    if (!co_await sender.send(value)) ++refused;
  };
  for (int i = 1; i <= 3; ++i) start(context, refused_send(i));
  settle(context);
  receiver.close();
  settle(context);
  EXPECT_EQ(refused, 3);
}

// A reader waits while what others hold and its message would pass the limit; a message larger
// than the whole budget passes once nothing else is held; what the consumer adds is never waited
// for; closing the budget sends a waiting reader away empty-handed.
TEST(ByteBudget, TakesWaitForRoomALargeOnePassesAloneAndCloseEndsTheWait) {
  asio::io_context context;
  ByteBudget budget(10);
  std::vector<std::pair<std::size_t, bool>> taken;
  auto take_bytes = [&](std::size_t bytes) -> asio::awaitable<void> {
    const bool room = co_await budget.take(bytes);
    taken.emplace_back(bytes, room);
  };
  start(context, take_bytes(6));
  settle(context);
  start(context, take_bytes(5));  // 11 would pass the limit
  settle(context);
  EXPECT_EQ(taken, (std::vector<std::pair<std::size_t, bool>>{{6, true}}));
  budget.give_back(6);
  settle(context);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(budget.held(), 5u);

  start(context, take_bytes(25));  // larger than the budget: waits for the 5 to go
  settle(context);
  EXPECT_EQ(taken.size(), 2u);
  budget.give_back(5);
  settle(context);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken.back(), (std::pair<std::size_t, bool>{25, true}));

  budget.add(4);  // what the consumer makes of it, past the limit
  EXPECT_EQ(budget.held(), 29u);
  EXPECT_EQ(budget.peak(), 29u);
  start(context, take_bytes(1));
  settle(context);
  budget.close();
  settle(context);
  EXPECT_EQ(taken.back(), (std::pair<std::size_t, bool>{1, false}));
  EXPECT_EQ(budget.held(), 29u);  // nothing taken by the refused reader
}

// Many tasks on several threads, some giving up under a deadline: every lock and every item is
// accounted for, and nothing is left waiting.
TEST(AsyncConcurrency, LocksAndSendsUnderTimeOutsLoseNoTurn) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });

  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  AsyncMutex mutex;
  long inside = 0;  // touched only under the lock
  std::atomic<int> locked{0}, timed_out{0};
  auto [sender, receiver] = make_queue<int>(4);
  std::atomic<int> sent{0};

  auto worker = [&](int id, Sender<int> out) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      // Every third try gives up almost at once, so some leave the line with their turn coming.
      const auto limit = (id + round) % 3 == 0 ? 50us : 10s;
      auto guarded = co_await until(mutex.lock(), deadline_after(limit));
      if (guarded) {
        ++inside;
        ++locked;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      } else {
        ++timed_out;
      }
      if (co_await until(out.send(round), deadline_after(limit))) ++sent;
    }
  };
  std::vector<std::future<void>> workers;
  for (int id = 0; id < kTasks; ++id) workers.push_back(asio::co_spawn(context, worker(id, sender), asio::use_future));
  sender = Sender<int>();
  auto received = asio::co_spawn(
      context,
      [&receiver]() -> asio::awaitable<int> {
        int count = 0;
        while (co_await receiver.receive()) ++count;
        co_return count;
      },
      asio::use_future);

  for (auto& done : workers) {
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a worker never got its turn";
    done.get();
  }
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
  // A send may fill its slot just as its deadline wins the race, so more can arrive than were
  // reported sent; none is lost.
  const int arrived = received.get();
  EXPECT_GE(arrived, sent.load());
  EXPECT_LE(arrived, kTasks * kRounds);
  EXPECT_EQ(locked + timed_out, kTasks * kRounds);
  EXPECT_EQ(inside, locked.load());
  // Free at the end: nobody holds it, nobody waits.
  auto last = asio::co_spawn(context, mutex.lock(), asio::use_future);
  ASSERT_EQ(last.wait_for(10s), std::future_status::ready);

  guard.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace quib::plugins::async
