// The change channel: what a sender passes on, and what it does once the receiver is gone. The
// channel does not look inside its payloads, so plain texts stand in for records here.
#include "quib/changes/channel.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace quib::changes
