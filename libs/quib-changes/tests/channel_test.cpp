// The change channel: what a sender passes on, and what it does once the receiver is gone. The
// channel does not look inside its payloads, so plain texts stand in for records here.
#include "quib/changes/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace quib::changes
