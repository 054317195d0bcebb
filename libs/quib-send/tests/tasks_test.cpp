/*
 * Checks how a send's events, its response record and its request body reach storage. The timeline
 * tests push events into a Timeline's channel, call write or close, and read the rows back; one of
 * them adds a TimelineWriter that stores entries in the background. The capture tests pull a body
 * through tee_reader into a RequestBodyCapture and compare the stored chunks with what was sent.
 * Both fixtures build on DatabasesTest, which supplies the query manager and the blob store, so
 * what a test writes first decides what its later reads find.
 */
#include "quib/send/tasks.hpp"
#include "quib/send/timeline.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "databases_fixture.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/send/log.hpp"

namespace quib::send {
namespace {

// The expected chunk layouts below are multiples of the capture's own chunk size, so they follow
// it if it changes.
constexpr std::size_t kMiB = kBodyChunkSize;

// Collects the send logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
    // Level first, then the message: the tests search for text such as "warning Failed to
    // persist", which relies on this order.
    sink_->set_pattern("%l %v");
    log().sinks().push_back(sink_);
  }
  // Removes whichever sink is last, so captures must end in the reverse order of their creation
  // and nothing else may add a sink while one lives.
  ~LogCapture() { log().sinks().pop_back(); }
  std::string text() const { return lines_.str(); }

 private:
  // The sink keeps a reference to this stream, so the stream is declared first and is destroyed
  // last.
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one character past the start of a match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Only the duration varies, so two events built with the same duration compare equal and a stored
// one can be checked against a fresh one.
models::HttpResponseEventDnsResolved dns(std::uint64_t duration) {
  return {"api.test", {"127.0.0.1"}, duration, false};
}

class TimelineTest : public test_support::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    // The entries refer to a response, so its row has to exist before a timeline writes.
    response_ = seed(response_of_new_request());
  }

  models::HttpResponseRecorder recorder() {
    return {query_manager(), models::UpdateSourceWindow{"main_0"}, blobs(), dir_ / "responses"};
  }
  std::shared_ptr<Timeline> timeline(std::optional<http::EventSender> observer = std::nullopt) {
    return std::make_shared<Timeline>(recorder(), response_.id, response_.workspace_id,
                                      std::move(observer));
  }
  // Opens a new connection on each call. A failed query is recorded as a test failure and gives an
  // empty list, so the caller goes on to its own checks.
  std::vector<models::HttpResponseEvent> stored() {
    auto db = query_manager().connect().value();
    auto events = list_http_response_events(db, response_.id);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<models::HttpResponseEvent>{};
  }

  models::HttpResponse response_;
};

TEST_F(TimelineTest, TheCloseStoresEveryEntryInOrderWithTheRecordAndKeepsTheDnsTime) {
  auto observer = std::make_shared<http::EventChannel>(1);  // room for the first entry only
  auto t = timeline(observer);
  const http::HttpEvent info = models::HttpResponseEventInfo{"hello"};
  const http::HttpEvent redirect = http::RedirectEvent{"http://b/", 302, http::RedirectBehavior::DropBody, true, {}};
  // The second lookup's 5'000'000'000 does not fit a signed 32-bit value. Cut down to 32 bits it
  // would read 705032704, a plausible but false time, hence the check for the maximum.
  for (const auto& event : {info, http::HttpEvent(dns(20)), http::HttpEvent(dns(5'000'000'000)), redirect}) {
    t->channel()->send(event);
  }
  EXPECT_EQ(t->dns_millis(), 2147483647);  // the later lookup wins, saturated

  models::HttpResponse closed = response_;
  closed.state = models::HttpResponseState::Closed;
  // Four events were sent and the record changed once, which makes the five changes drained
  // further down.
  auto written = t->close(closed);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->state, models::HttpResponseState::Closed);
  const auto events = stored();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event, models::HttpResponseEventData(models::HttpResponseEventInfo{"hello"}));
  EXPECT_EQ(events[1].event, models::HttpResponseEventData(dns(20)));
  // A redirect is a transport event, so its stored form is the converted one and not the event as
  // sent.
  EXPECT_EQ(events[3].event, http::into_response_event_data(redirect));
  EXPECT_TRUE(events[0].id.starts_with("re_"));
  EXPECT_EQ(events[0].workspace_id, response_.workspace_id);
  // The whole timeline and the record went in one transaction.
  EXPECT_EQ(changes().drain().size(), 5u);
  // The full observer lost the later entries; the timeline has them all.
  auto seen = observer->drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], info);
  // A closed channel takes nothing more.
  EXPECT_FALSE(t->channel()->send(models::HttpResponseEventInfo{"late"}));
}

// With no recorder, close still succeeds and hands back a result, but it leaves no rows and no
// changes.
TEST_F(TimelineTest, WithoutARecorderOnlyTheDnsTimeIsKept) {
  Timeline t(std::nullopt, response_.id, response_.workspace_id, std::nullopt);
  t.channel()->send(dns(42));
  auto written = t.close(response_);
  ASSERT_TRUE(written);
  EXPECT_EQ(t.dns_millis(), 42);
  EXPECT_EQ(count("http_response_events"), 0);
  EXPECT_TRUE(changes().drain().empty());
}

TEST_F(TimelineTest, AFailedWriteIsLoggedPerEntryAndADeletedResponseStoresNothingMore) {
  {
    const LogCapture captured;
    // No such workspace: the entries break their reference and the write fails.
    auto t = timeline();
    t->channel()->send(models::HttpResponseEventInfo{"1"});
    t->channel()->send(dns(7));
    // The copy keeps the valid response id and breaks only the workspace reference, so the write
    // fails in the database. Both pending entries are then reported, one warning each, and the DNS
    // time survives because it does not depend on the write.
    models::HttpResponse broken = response_;
    broken.workspace_id = "wk_gone";
    EXPECT_FALSE(t->write(broken));
    EXPECT_EQ(occurrences(captured.text(), "warning Failed to persist HTTP response event: "), 2u);
    EXPECT_EQ(t->dns_millis(), 7);
  }
  {
    const LogCapture captured;
    auto t = timeline();
    // The row goes away after the timeline was built, as when a user deletes a response during its
    // send. Neither write nor close may bring it back, and the deletion is logged once although
    // both calls fail.
    exec("DELETE FROM http_responses");
    t->channel()->send(models::HttpResponseEventInfo{"1"});
    auto written = t->write(response_);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), models::ModelErrorKind::ModelNotFound);
    t->channel()->send(models::HttpResponseEventInfo{"2"});
    EXPECT_FALSE(t->close(response_));
    EXPECT_EQ(count("http_response_events"), 0);
    EXPECT_EQ(count("http_responses"), 0);
    EXPECT_EQ(occurrences(captured.text(), "was deleted during the send"), 1u);
    EXPECT_EQ(occurrences(captured.text(), "Failed to persist"), 0u);
  }
}

// The writer stores a running send's entries while the send writes nothing; while it is held
// back the channel fills past its capacity and loses nothing.
TEST_F(TimelineTest, TheWriterStoresWhatIsDueAndAHeldWriterLosesNothing) {
  TimelineWriter writer;
  auto t = timeline();
  ASSERT_TRUE(writer.add(t));
  models::HttpResponse head = response_;
  head.state = models::HttpResponseState::Connected;
  head.status = 200;
  // This write comes before the "sent" event, so only the background writer can store that entry.
  ASSERT_TRUE(t->write(head));
  t->channel()->send(models::HttpResponseEventInfo{"sent"});
  // The deadline turns a writer that never stores into a failed check instead of a test that
  // hangs.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto state = [&] {
    auto db = query_manager().connect().value();
    return get_http_response(db, response_.id).value().state;
  };
  while (stored().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stored().size(), 1u);

  {
    // The hold lasts until the end of this block. It must be released before the close below,
    // which stores everything that piled up.
    const auto hold = writer.hold();
    for (int i = 0; i < 1000; ++i) t->channel()->send(models::HttpResponseEventChunkReceived{100});
    t->channel()->send(models::HttpResponseEventInfo{"after the body"});
    // Leaves a writer that ignores the hold enough time to store something and be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stored().size(), 1u);  // held: nothing more stored
  }
  models::HttpResponse closed = head;
  closed.state = models::HttpResponseState::Closed;
  ASSERT_TRUE(t->close(closed));
  writer.remove(t);
  EXPECT_EQ(state(), models::HttpResponseState::Closed);

  std::uint64_t bytes = 0;
  std::size_t chunk_entries = 0;
  for (const auto& event : stored()) {
    if (const auto* chunk = std::get_if<models::HttpResponseEventChunkReceived>(&event.event)) {
      // Chunk events may be merged while they wait, so the test adds up their bytes: 1000 events
      // of 100 bytes give 100'000, in at most 100 rows. The final entry must still come after all
      // of them.
      bytes += chunk->bytes;
      ++chunk_entries;
    }
  }
  EXPECT_EQ(bytes, 100'000u);  // every byte accounted for
  EXPECT_LE(chunk_entries, 100u);
  EXPECT_EQ(stored().back().event, models::HttpResponseEventData(models::HttpResponseEventInfo{"after the body"}));
}

// ---- request body capture ----

// Gives `body` in reads of at most `piece` bytes.
class PieceReader final : public http::ByteReader {
 public:
  PieceReader(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    // Returns 0 once the body is used up, which ends the transfer. With a body of 10 and a piece
    // of 4 the reads give 4, 4, 2 and 0 bytes, provided the buffer has room.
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
  // The i / 251 term shifts the 26-letter cycle by one every 251 bytes. Without it, losing 26
  // bytes in the middle would leave the same letters in the same places.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

class CaptureTest : public test_support::DatabasesTest {
 protected:
  // Sends `body` through the tee in reads of `piece` bytes, capturing it as the reads go.
  std::expected<std::uint64_t, std::string> capture(const std::string& body, std::size_t piece) {
    // The reader and this function share the capture, because finish is called only after the
    // reader has been read to its end.
    auto capture = std::make_shared<RequestBodyCapture>("rs_1.request", blobs());
    auto reader = tee_reader(std::make_unique<PieceReader>(body, piece), capture);
    auto sent = http::read_all(*reader);
    EXPECT_TRUE(sent);
    EXPECT_EQ(sent.value_or(""), body);  // the transfer sees the body unchanged
    return capture->finish();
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
  // Covers a remainder, reads larger than a chunk, a body of exactly one chunk (no empty chunk
  // follows it), a body one byte short of three chunks, and an empty body, which stores no chunk
  // at all.
  const Case cases[] = {
      {kMiB * 5 / 2, 100'000, {kMiB, kMiB, kMiB / 2}},
      {kMiB * 5 / 2, 7 * kMiB, {kMiB, kMiB, kMiB / 2}},
      {kMiB, 65'536, {kMiB}},
      {kMiB * 3 - 1, 3 * kMiB, {kMiB, kMiB, kMiB - 1}},
      {0, 1024, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in reads of " << c.piece);
    // The cases reuse one body id, so the chunks of the case before must go first or they would be
    // counted again.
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
  RequestBodyCapture capture("rs_1.request", blobs());
  capture.add(pattern(3 * kMiB - 1));
  // The two full chunks go in before the body ends; the rest waits for the end.
  EXPECT_EQ(chunks().size(), 2u);
  auto total = capture.finish();
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(*total, 3 * kMiB - 1);
  EXPECT_EQ(chunks().size(), 3u);
}

TEST_F(CaptureTest, AFailedStoreEndsTheCaptureAndTheTransferGoesOn) {
  {
    // The block ends this hold on the write connection before the capture starts to write.
    auto connection = blobs().write_pool().get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute("DROP TABLE body_chunks"));
  }
  // The transfer reads the whole body; the capture reports its first failure at the end.
  auto result = capture(pattern(20 * kMiB), 256 * 1024);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("body_chunks"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace quib::send
