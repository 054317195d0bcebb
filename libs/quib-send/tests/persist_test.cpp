#include <gtest/gtest.h>

#include "databases_fixture.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"

namespace quib::send {
namespace {

using namespace std::chrono_literals;

class PersistTest : public test_support::DatabasesTest {
 protected:
  PersistenceContext persistence() {
    return {models::UpdateSourceWindow{"main"}, query_manager(), blobs(), dir_ / "responses"};
  }

  models::HttpResponse response(std::int32_t elapsed_headers, std::string url) {
    models::HttpResponse r = response_of_new_request();
    r.elapsed_headers = elapsed_headers;
    r.url = std::move(url);
    r.status = 502;
    return seed(r);
  }
};

TEST_F(PersistTest, FailureWriteClosesTheRecordWithSaturatedTimes) {
  struct Case {
    std::string name;
    Clock::duration ago;
    std::int32_t elapsed_headers;
    std::string url;
    std::int32_t want_elapsed_at_least;
    std::int32_t want_headers;  // -1: the elapsed time
    std::string want_url;
  };
  const Case cases[] = {
      {"headers kept", 200ms, 150, "http://own/", 200, 150, "http://own/"},
      {"headers from elapsed, url from fallback", 50ms, 0, "", 50, -1, "http://fallback/"},
      {"saturated", std::chrono::milliseconds(3'000'000'000LL), 0, "http://own/", 2147483647, -1,
       "http://own/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = persistence();
    const auto before = response(c.elapsed_headers, c.url);
    auto written =
        persist_http_response(p, before, Clock::now() - c.ago, "Failed to send request: x", "http://fallback/");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->state, models::HttpResponseState::Closed);
    EXPECT_EQ(written->error, "Failed to send request: x");
    EXPECT_GE(written->elapsed, c.want_elapsed_at_least);
    EXPECT_EQ(written->elapsed_headers, c.want_headers < 0 ? written->elapsed : c.want_headers);
    EXPECT_EQ(written->url, c.want_url);
    EXPECT_EQ(written->status, 502);
    auto db = query_manager().connect().value();
    auto stored = get_http_response(db, before.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *written);
  }
}

TEST_F(PersistTest, RequestBodyIsStoredInMebibyteChunks) {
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

  ASSERT_TRUE(store_request_body(blobs(), "rs_2.request", ""));
  EXPECT_TRUE(blobs().connect().value().get_chunks("rs_2.request")->empty());
}

TEST_F(PersistTest, RequestBodyStoreFailureIsTheModelErrorText) {
  {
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
    CancelReceiver moved = std::move(receiver);
    EXPECT_FALSE(moved.is_canceled());
  }
  // One reader left (the copy): the cancel is delivered.
  ASSERT_TRUE(sender.cancel());
  EXPECT_TRUE(copy->is_canceled());
  EXPECT_TRUE(signal.is_canceled());
  copy.reset();
  EXPECT_EQ(sender.cancel().error(), "SendError { .. }");
}

}  // namespace
}  // namespace quib::send
