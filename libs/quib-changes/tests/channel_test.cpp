// The change channel: what a sender passes on, and what it does once the receiver is gone. The
// channel does not look inside its payloads, so plain texts stand in for records here.
#include "quib/changes/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quib::changes {
namespace {

using Queue = ChangeQueue<std::string>;

TEST(ChangeSender, ForwardsWhileTheReceiverLivesAndDropsAfterwards) {
  auto receiver = std::make_shared<Queue>();
  ChangeSender<std::string> sender(receiver);
  sender.send({"a"});
  ASSERT_TRUE(receiver->try_receive());
  std::weak_ptr<Queue> watch = receiver;
  receiver.reset();
  EXPECT_TRUE(watch.expired());  // the sender does not keep it alive
  sender.send({"b"});
}

// A payload that weighs its text's length.
struct Weighed {
  std::string text;
};
std::size_t change_weight(const Weighed& payload) { return payload.text.size(); }

// A writer asking for room is told at once while the queue is light, else on the thread that
// takes the payload bringing it under the limit (never before), and by a close.
TEST(ChangeQueue, AWriterWaitingForRoomIsToldOnceThePayloadsTakenBringItUnder) {
  ChangeQueue<Weighed> queue;
  int told = 0;
  queue.when_lighter_than(10, [&] { ++told; });
  EXPECT_EQ(told, 1);  // empty

  queue.send({{std::string(6, 'a')}, {std::string(6, 'b')}});
  queue.send({{std::string(6, 'c')}});
  EXPECT_EQ(queue.weight(), 18u);
  std::vector<int> when;  // payloads taken by the time each waiter was told
  int taken = 0;
  queue.when_lighter_than(10, [&] { when.push_back(taken); });
  queue.when_lighter_than(1, [&] { when.push_back(100 + taken); });
  EXPECT_TRUE(when.empty());
  ASSERT_TRUE(queue.try_receive());
  ++taken;
  EXPECT_TRUE(when.empty());  // 12 left
  ASSERT_TRUE(queue.receive());
  ++taken;
  EXPECT_EQ(when, std::vector<int>{1});  // told on the take that left 6, after it
  EXPECT_EQ(queue.weight(), 6u);

  queue.close();  // the last waiter is told: nothing will be held for it any more
  EXPECT_EQ(when, (std::vector<int>{1, 102}));
  ASSERT_TRUE(queue.receive());  // what was queued is still there
  told = 0;
  queue.send({{std::string(50, 'z')}});  // dropped, closed
  queue.when_lighter_than(1, [&] { ++told; });
  EXPECT_EQ(told, 1);
}

// Across threads, as the recorders and the forwarder use it: a writer on one thread waits for
// room behind a run larger than the limit, the receiver blocked on another takes it, and the
// writer is woken on the receiver's thread once the queue is under the limit, never before.
TEST(ChangeQueue, AWriterWaitingOnOneThreadIsWokenByTheTakeOnAnother) {
  ChangeQueue<Weighed> queue;
  std::promise<void> asked;
  std::promise<std::thread::id> woken;
  auto told = woken.get_future();
  std::jthread writer([&] {
    queue.send({{std::string(40, 'a')}, {std::string(5, 'b')}});  // one run, past the limit alone
    queue.when_lighter_than(10, [&] { woken.set_value(std::this_thread::get_id()); });
    asked.set_value();
  });
  asked.get_future().wait();
  writer.join();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // nothing taken yet
  std::thread::id receiver_id;
  std::size_t left_when_taken = 0;
  std::jthread receiver([&] {
    receiver_id = std::this_thread::get_id();
    ASSERT_TRUE(queue.receive());  // the 40: 5 left, under the limit
    left_when_taken = queue.weight();
    ASSERT_TRUE(queue.receive());
  });
  const std::thread::id told_on = told.get();
  receiver.join();
  EXPECT_EQ(told_on, receiver_id);
  EXPECT_EQ(left_when_taken, 5u);
  EXPECT_EQ(queue.weight(), 0u);
}

}  // namespace
}  // namespace quib::changes
