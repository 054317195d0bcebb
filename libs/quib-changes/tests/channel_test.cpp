// The change channel: what a sender passes on, and what it does once the receiver is gone.
#include "quib/changes/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quib::changes {
namespace {

using models::AnyModel;
using models::ModelChangeDelete;
using models::ModelPayload;
using models::UpdateSource;
using models::UpdateSourceWindow;
using models::Workspace;

const UpdateSource kMainWindow = UpdateSourceWindow{"main"};

Workspace workspace(std::string name) {
  Workspace w;
  w.name = std::move(name);
  return w;
}

TEST(ChangeSender, ForwardsWhileTheReceiverLivesAndDropsAfterwards) {
  auto receiver = std::make_shared<ChangeQueue>();
  ChangeSender sender(receiver);
  sender.send({ModelPayload{AnyModel(std::in_place_type<Workspace>, workspace("a")), kMainWindow,
                            ModelChangeDelete{}}});
  ASSERT_TRUE(receiver->try_receive());
  std::weak_ptr<ChangeQueue> watch = receiver;
  receiver.reset();
  EXPECT_TRUE(watch.expired());  // the sender does not keep it alive
  sender.send({ModelPayload{AnyModel(std::in_place_type<Workspace>, workspace("b")), kMainWindow,
                            ModelChangeDelete{}}});
}

}  // namespace
}  // namespace quib::changes
