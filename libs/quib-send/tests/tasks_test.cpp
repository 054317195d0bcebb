#include "quib/send/tasks.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "databases_fixture.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/send/log.hpp"

namespace quib::send {
namespace {

constexpr std::size_t kMiB = kBodyChunkSize;

// Collects the send logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
    sink_->set_pattern("%l %v");
    log().sinks().push_back(sink_);
  }
  ~LogCapture() { log().sinks().pop_back(); }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

http::EventSender closed_channel(std::vector<http::HttpEvent> events) {
  auto channel = std::make_shared<http::EventChannel>(events.size() + 1);
  for (auto& event : events) channel->try_send(std::move(event));
  channel->close();
  return channel;
}

models::HttpResponseEventDnsResolved dns(std::uint64_t duration) {
  return {"api.test", {"127.0.0.1"}, duration, false};
}

class EventTaskTest : public test_support::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    response_ = seed(response_of_new_request());
  }

  std::optional<EventPersistence> persistence() {
    return EventPersistence{query_manager(), models::UpdateSourceWindow{"main_0"}};
  }

  std::vector<models::HttpResponseEvent> stored() {
    auto db = query_manager().connect().value();
    auto events = list_http_response_events(db, response_.id);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<models::HttpResponseEvent>{};
  }

  models::HttpResponse response_;
};

TEST_F(EventTaskTest, StoresEveryEventInOrderAndKeepsTheDnsTime) {
  auto observer = std::make_shared<http::EventChannel>(1);  // room for the first event only
  auto cell = std::make_shared<std::atomic<std::int32_t>>(0);
  const http::HttpEvent info = models::HttpResponseEventInfo{"hello"};
  const http::HttpEvent redirect = http::RedirectEvent{"http://b/", 302, http::RedirectBehavior::DropBody, true, {}};
  response_event_task(persistence(), response_.id, response_.workspace_id,
                      closed_channel({info, dns(20), dns(5'000'000'000), redirect}), cell, observer);

  EXPECT_EQ(cell->load(), 2147483647);  // the later lookup wins, saturated
  const auto events = stored();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event, models::HttpResponseEventData(models::HttpResponseEventInfo{"hello"}));
  EXPECT_EQ(events[1].event, models::HttpResponseEventData(dns(20)));
  EXPECT_EQ(events[3].event, http::into_response_event_data(redirect));
  EXPECT_TRUE(events[0].id.starts_with("re_"));
  EXPECT_EQ(events[0].workspace_id, response_.workspace_id);
  // The full observer lost the later events; the timeline has them all.
  auto seen = observer->drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], info);
}

TEST_F(EventTaskTest, WithoutPersistenceOnlyTheDnsTimeIsKept) {
  auto cell = std::make_shared<std::atomic<std::int32_t>>(0);
  response_event_task(std::nullopt, response_.id, response_.workspace_id, closed_channel({dns(42)}), cell, std::nullopt);
  EXPECT_EQ(cell->load(), 42);
  EXPECT_EQ(count("http_response_events"), 0);

  auto untouched = std::make_shared<std::atomic<std::int32_t>>(0);
  response_event_task(persistence(), response_.id, response_.workspace_id,
                      closed_channel({models::HttpResponseEventInfo{"x"}}), untouched, std::nullopt);
  EXPECT_EQ(untouched->load(), 0);
}

TEST_F(EventTaskTest, AFailedWriteIsLoggedAndTheLoopGoesOn) {
  const LogCapture captured;
  auto observer = std::make_shared<http::EventChannel>();
  auto cell = std::make_shared<std::atomic<std::int32_t>>(0);
  // No such workspace: every write breaks the reference and fails.
  response_event_task(persistence(), response_.id, "wk_gone",
                      closed_channel({models::HttpResponseEventInfo{"1"}, dns(7)}), cell, observer);
  EXPECT_EQ(count("http_response_events"), 0);
  EXPECT_EQ(occurrences(captured.text(), "warning Failed to persist HTTP response event: "), 2u);
  EXPECT_EQ(cell->load(), 7);
  EXPECT_EQ(observer->drain().size(), 2u);
}

TEST_F(EventTaskTest, EventsOfADeletedResponseAreNotStored) {
  const LogCapture captured;
  exec("DELETE FROM http_responses");
  auto cell = std::make_shared<std::atomic<std::int32_t>>(0);
  response_event_task(persistence(), response_.id, response_.workspace_id,
                      closed_channel({models::HttpResponseEventInfo{"1"}, dns(3)}), cell, std::nullopt);
  EXPECT_EQ(count("http_response_events"), 0);
  EXPECT_EQ(cell->load(), 3);
  EXPECT_EQ(occurrences(captured.text(), "was deleted during the send"), 1u);
  EXPECT_EQ(occurrences(captured.text(), "Failed to persist"), 0u);
}

TEST_F(EventTaskTest, WaitsForEventsUntilTheChannelCloses) {
  auto channel = std::make_shared<http::EventChannel>();
  auto cell = std::make_shared<std::atomic<std::int32_t>>(0);
  std::jthread task([&] { response_event_task(persistence(), response_.id, response_.workspace_id, channel, cell, std::nullopt); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channel->try_send(models::HttpResponseEventInfo{std::to_string(i)});
  }
  channel->close();
  task.join();
  EXPECT_EQ(stored().size(), 5u);
}

// ---- request body capture ----

// Gives `body` in reads of at most `piece` bytes.
class PieceReader final : public http::ByteReader {
 public:
  PieceReader(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    const std::size_t n = std::min({piece_, buffer.size(), body_.size() - at_});
    std::copy_n(body_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

class CaptureTest : public test_support::DatabasesTest {
 protected:
  // Sends `body` through the tee in reads of `piece` bytes while the capture runs beside it.
  std::expected<std::uint64_t, std::string> capture(const std::string& body, std::size_t piece) {
    auto channel = std::make_shared<ChunkChannel>();
    std::expected<std::uint64_t, std::string> result;
    std::jthread task([&] { result = request_body_capture_task("rs_1.request", blobs(), channel); });
    auto reader = tee_reader(std::make_unique<PieceReader>(body, piece), channel);
    auto sent = http::read_all(*reader);
    EXPECT_TRUE(sent);
    EXPECT_EQ(sent.value_or(""), body);  // the transfer sees the body unchanged
    reader.reset();                      // closes the sending side
    task.join();
    return result;
  }

  std::vector<models::BodyChunk> chunks() {
    auto stored = blobs().connect().value().get_chunks("rs_1.request");
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : std::vector<models::BodyChunk>{};
  }
};

TEST_F(CaptureTest, CutsTheBodyIntoFullChunksWhateverTheReads) {
  struct Case {
    std::size_t size;
    std::size_t piece;
    std::vector<std::size_t> chunk_sizes;
  };
  const Case cases[] = {
      {kMiB * 5 / 2, 100'000, {kMiB, kMiB, kMiB / 2}},
      {kMiB * 5 / 2, 7 * kMiB, {kMiB, kMiB, kMiB / 2}},
      {kMiB, 65'536, {kMiB}},
      {kMiB * 3 - 1, 3 * kMiB, {kMiB, kMiB, kMiB - 1}},
      {0, 1024, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in reads of " << c.piece);
    auto done = blobs().with_tx([](models::BlobWriteContext& tx) { return tx.delete_chunks("rs_1.request"); });
    ASSERT_TRUE(done);
    const std::string body = pattern(c.size);
    auto total = capture(body, c.piece);
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, c.size);
    const auto stored = chunks();
    ASSERT_EQ(stored.size(), c.chunk_sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].chunk_index, static_cast<std::int32_t>(i));
      EXPECT_EQ(stored[i].data.size(), c.chunk_sizes[i]);
      EXPECT_TRUE(stored[i].id.starts_with("bc_"));
      joined.append(stored[i].data.begin(), stored[i].data.end());
    }
    EXPECT_EQ(joined, body);
  }
}

TEST_F(CaptureTest, FullChunksAreStoredAsSoonAsTheyArrive) {
  auto channel = std::make_shared<ChunkChannel>();
  std::expected<std::uint64_t, std::string> result;
  std::jthread task([&] { result = request_body_capture_task("rs_1.request", blobs(), channel); });
  ASSERT_TRUE(channel->send(pattern(3 * kMiB - 1)));
  // The two full chunks go in before the body ends; the rest waits for the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (chunks().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(chunks().size(), 2u);
  channel->close_sending();
  task.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 3 * kMiB - 1);
  EXPECT_EQ(chunks().size(), 3u);
}

TEST_F(CaptureTest, AFailedStoreEndsTheCaptureAndTheTransferGoesOn) {
  {
    auto connection = blobs().write_pool().get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute("DROP TABLE body_chunks"));
  }
  // Far more than the channel holds: a sender that waited on the ended capture would hang.
  auto result = capture(pattern(20 * kMiB), 256 * 1024);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("body_chunks"), std::string::npos) << result.error();
}

TEST(ChunkChannel, SendWaitsWhileTheQueueIsFullAndTheReceiverRuns) {
  ChunkChannel channel;
  for (std::size_t queued = 0; queued < kChunkChannelLimit; queued += kMiB) {
    ASSERT_TRUE(channel.send(std::string(kMiB, 'x')));
  }
  std::atomic<bool> sent = false;
  std::jthread sender([&] { sent = channel.send("late"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);  // still waiting for room
  ASSERT_TRUE(channel.receive());
  sender.join();
  EXPECT_TRUE(sent);

  // Once the receiver has ended, sends neither wait nor queue.
  channel.close_receiving();
  EXPECT_FALSE(channel.send(std::string(kChunkChannelLimit, 'y')));
  EXPECT_FALSE(channel.send("more"));
  EXPECT_FALSE(channel.receive());
}

}  // namespace
}  // namespace quib::send
