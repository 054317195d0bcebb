/*
 * Checks how a request body is cut into stored chunks, what a failed store reports, and when a
 * cancel still finds a reader.
 */
#include <gtest/gtest.h>

#include "databases_fixture.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"

namespace quib::send {
namespace {

using PersistTest = test_support::DatabasesTest;

TEST_F(PersistTest, RequestBodyIsStoredInMebibyteChunks) {
  // 2621440 bytes are two full chunks of 1048576 and a last one of 524288, so the last chunk is
  // shorter and not padded.
  const std::string body(2621440, 'b');
  ASSERT_TRUE(store_request_body(blobs(), "rs_1.request", body));
  auto chunks = blobs().connect().value().get_chunks("rs_1.request");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  const std::size_t sizes[] = {1048576, 1048576, 524288};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*chunks)[i].chunk_index, i);
    EXPECT_EQ((*chunks)[i].data.size(), sizes[i]);
    EXPECT_TRUE((*chunks)[i].id.starts_with("bc_"));
  }

  // An empty body is stored successfully but leaves no chunk rows.
  ASSERT_TRUE(store_request_body(blobs(), "rs_2.request", ""));
  EXPECT_TRUE(blobs().connect().value().get_chunks("rs_2.request")->empty());
}

TEST_F(PersistTest, RequestBodyStoreFailureIsTheModelErrorText) {
  {
    // The inner scope gives this connection back before store_request_body needs one to write
    // with.
    auto connection = blobs().write_pool().get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute("DROP TABLE body_chunks"));
  }
  auto stored = store_request_body(blobs(), "rs_3.request", "abc");
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("body_chunks"), std::string::npos) << stored.error();
}

TEST(CancelChannel, CancelReachesEveryReaderUntilTheLastIsGone) {
  auto [sender, receiver] = cancel_channel();
  std::optional<CancelReceiver> copy = receiver;
  const http::CancelSignal signal = receiver.signal();
  {
    // Moving hands the reader over without adding one, so when this block ends only the copy is
    // left.
    CancelReceiver moved = std::move(receiver);
    EXPECT_FALSE(moved.is_canceled());
  }
  // One reader left (the copy): the cancel is delivered.
  ASSERT_TRUE(sender.cancel());
  EXPECT_TRUE(copy->is_canceled());
  EXPECT_TRUE(signal.is_canceled());
  copy.reset();
  // The signal still exists here, yet the cancel fails: only receivers count as readers.
  EXPECT_EQ(sender.cancel().error(), "SendError { .. }");
}

}  // namespace
}  // namespace quib::send
