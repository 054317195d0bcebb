// Delivery of committed changes to the windows: the forwarder for window-caused changes, the
// journal poller for the rest, over a real db.sqlite and a recording window sink.
#include "quib/app_client/change_delivery.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../src/change_delivery/delivery_room.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/init.hpp"
#include "quib/models/example_workspace.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"

namespace quib::app_client::models_ext {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::ClientDb;
using models::ModelError;
using models::ModelPayload;
using models::UpdateSource;

const UpdateSource kMain = models::UpdateSourceWindow{"main_0"};
const UpdateSource kBackground = models::UpdateSourceBackground{};
const UpdateSource kSync = models::UpdateSourceSync{};

// Keeps every event; can be told to fail. Thread-safe, as the delivery threads require.
class RecordingSink : public WindowEventSink {
 public:
  struct Event {
    std::string name;
    std::vector<ModelPayload> payloads;
    std::chrono::steady_clock::time_point at;
    std::string text;     // the payload as sent
    bool waited = false;  // sent by emit_all_and_wait
  };

  explicit RecordingSink(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

  std::expected<void, std::string> emit_all(std::string_view event,
                                            std::string payload_json) override {
    return record(event, std::move(payload_json), false);
  }
  std::expected<void, std::string> emit_all_and_wait(std::string_view event, std::string payload_json,
                                                     std::stop_token) override {
    return record(event, std::move(payload_json), true);
  }
  std::size_t max_payload_bytes(std::string_view event) const override {
    EXPECT_EQ(event, kModelWritesEvent);
    return limit_;
  }

  // Waits at most `limit` for `n` events in all.
  std::vector<Event> wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    fail_ = on;
  }

 private:
  std::expected<void, std::string> record(std::string_view event, std::string payload_json, bool waited) {
    auto payloads = codec::from_json_text<std::vector<ModelPayload>>(payload_json);
    EXPECT_TRUE(payloads) << payload_json;
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("WebviewClosed"));
    events_.push_back({std::string(event), payloads ? std::move(*payloads) : std::vector<ModelPayload>{},
                       std::chrono::steady_clock::now(), std::move(payload_json), waited});
    arrived_.notify_all();
    return {};
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  bool fail_ = false;
};

std::string id_of(const ModelPayload& payload) {
  return std::visit([](const auto& record) { return record.id; }, payload.model);
}

std::vector<std::string> names(const RecordingSink::Event& event) {
  std::vector<std::string> out;
  for (const auto& payload : event.payloads) out.push_back(std::string(models::model_tag(payload.model)));
  return out;
}

class ChangeDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quib_change_delivery_" + std::to_string(std::random_device{}()));
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    sink_->set_pattern("%l %n %v");
    log().sinks().push_back(sink_);
    auto ws = qm().with_tx([](ClientDb& db) { return upsert_workspace(db, {}, kBackground); });
    ASSERT_TRUE(ws) << ws.error().message();
    workspace_id_ = ws->id;
    // The start-up writes above are journalled before the cursor and never delivered.
    auto cursor = start_cursor(qm());
    ASSERT_TRUE(cursor) << cursor.error().message();
    cursor_ = *cursor;
  }
  void TearDown() override {
    log().sinks().pop_back();
    databases_.reset();
    fs::remove_all(dir_);
  }

  models::QueryManager& qm() { return databases_->query_manager; }

  // Writes one folder per source in one transaction.
  void write_folders(const std::vector<UpdateSource>& sources) {
    auto done = qm().with_tx([&](ClientDb& db) -> std::expected<int, ModelError> {
      for (const auto& source : sources) {
        models::Folder folder;
        folder.workspace_id = workspace_id_;
        if (auto f = upsert_folder(db, folder, source); !f) return std::unexpected(f.error());
      }
      return 0;
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  // Folders of one transaction, each named with `sizes[i]` letters; gives their ids in order.
  std::vector<std::string> write_named_folders(const std::vector<std::size_t>& sizes, const UpdateSource& source) {
    std::vector<std::string> ids;
    auto done = qm().with_tx([&](ClientDb& db) -> std::expected<int, ModelError> {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        models::Folder folder;
        folder.workspace_id = workspace_id_;
        folder.name = std::string(sizes[i], static_cast<char>('a' + i % 26));
        auto f = upsert_folder(db, folder, source);
        if (!f) return std::unexpected(f.error());
        ids.push_back(f->id);
      }
      return 0;
    });
    EXPECT_TRUE(done) << done.error().message();
    return ids;
  }

  // Folders of `sizes` written in one transaction and delivered on one road to `windows`: by a
  // window, through the forwarder (the change channel then closed), or in the background,
  // through the poller's passes; gives their ids in order.
  std::vector<std::string> deliver_named_folders(bool forwarded, const std::vector<std::size_t>& sizes,
                                                 RecordingSink& windows) {
    if (!forwarded) {
      auto written = write_named_folders(sizes, kBackground);
      while (poll_model_changes(qm(), windows, cursor_)) {
      }
      return written;
    }
    auto written = write_named_folders(sizes, kMain);
    databases_->change_rx->close();
    forward_local_model_writes(*databases_->change_rx, windows);
    return written;
  }

  void exec(const std::string& sql) {
    auto connection = qm().write_pool().get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute(sql));
  }

  fs::path dir_;
  std::optional<models::Databases> databases_;
  std::string workspace_id_;
  changes::ModelChangeCursor cursor_;
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(ChangeDelivery, EachPayloadTakesOnePathByItsSource) {
  RecordingSink forwarded, polled;
  std::jthread forwarder([&] { forward_local_model_writes(*databases_->change_rx, forwarded); });

  // One window folder and three sync folders in one commit.
  write_folders({kSync, kMain, kSync, kSync});
  auto local = forwarded.wait_for(1, 2s);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].name, "model_writes");
  ASSERT_EQ(local[0].payloads.size(), 1u);
  EXPECT_EQ(local[0].payloads[0].update_source, kMain);

  EXPECT_FALSE(poll_model_changes(qm(), polled, cursor_));
  auto journal = polled.events();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].name, "model_writes");
  ASSERT_EQ(journal[0].payloads.size(), 3u);
  for (const auto& payload : journal[0].payloads) EXPECT_EQ(payload.update_source, kSync);
  // The cursor moved over all four rows, the window's included.
  EXPECT_EQ(cursor_.id, 6);  // 2 start-up rows, then these four

  // A window write alone: nothing from the poller.
  write_folders({kMain});
  EXPECT_EQ(forwarded.wait_for(2, 2s).size(), 2u);
  EXPECT_FALSE(poll_model_changes(qm(), polled, cursor_));
  EXPECT_EQ(polled.events().size(), 1u);
  EXPECT_EQ(cursor_.id, 7);

  databases_->change_rx->close();
  forwarder.join();  // the forwarder ends with its channel
  EXPECT_EQ(forwarded.events().size(), 2u);
}

TEST_F(ChangeDelivery, TheRunningDeliveryBringsABackgroundWriteWithinASecondAndAHalf) {
  RecordingSink windows;
  ModelWritesDelivery delivery(qm(), databases_->change_rx, windows, cursor_);
  std::this_thread::sleep_for(50ms);  // let the first pass find nothing
  const auto written = std::chrono::steady_clock::now();
  write_folders({kBackground});
  auto events = windows.wait_for(1, 3s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LT(events[0].at - written, 1500ms);
  EXPECT_EQ(names(events[0]), (std::vector<std::string>{"folder"}));
  delivery.stop();
  EXPECT_EQ(windows.events().size(), 1u);  // the forwarder dropped it
}

TEST_F(ChangeDelivery, A450RowCommitArrivesAs200And200And50WithoutPausing) {
  std::vector<UpdateSource> sources(450, kBackground);
  write_folders(sources);
  RecordingSink windows;
  ModelWritesDelivery delivery(qm(), databases_->change_rx, windows, cursor_);
  auto events = windows.wait_for(3, 3s);
  delivery.stop();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payloads.size(), 200u);
  EXPECT_EQ(events[1].payloads.size(), 200u);
  EXPECT_EQ(events[2].payloads.size(), 50u);
  EXPECT_LT(events[2].at - events[0].at, kPollInterval);  // no pause between the passes
}

TEST_F(ChangeDelivery, RowsJournalledBeforeStartUpAreNeverDelivered) {
  RecordingSink windows;
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  EXPECT_TRUE(windows.events().empty());
  EXPECT_EQ(cursor_.id, 2);  // the two start-up rows
}

// The clock stepped back (NTP, a resume) between two writes: the later rows carry earlier times
// than the row the cursor stands on, and are delivered all the same, in the order committed.
TEST_F(ChangeDelivery, RowsStampedBeforeTheCursorByAClockSteppedBackAreDelivered) {
  const auto first = write_named_folders({1}, kBackground);
  RecordingSink windows;
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  ASSERT_EQ(windows.events().size(), 1u);
  EXPECT_EQ(std::get<models::Folder>(windows.events()[0].payloads.at(0).model).id, first.at(0));
  const auto later = write_named_folders({2, 3}, kBackground);
  exec("UPDATE model_changes SET created_at = '2000-01-01 00:00:00.000' WHERE id = " +
       std::to_string(cursor_.id + 1));
  exec("UPDATE model_changes SET created_at = '1999-01-01 00:00:00.000' WHERE id = " +
       std::to_string(cursor_.id + 2));
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  auto events = windows.events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].payloads.size(), 2u);
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(std::get<models::Folder>(events[1].payloads[i].model).id, later[i]);
  }
}

TEST_F(ChangeDelivery, AnUnreadableRowIsSkippedWithALogLineAndTheRestIsDelivered) {
  write_folders({kBackground});
  exec("INSERT INTO model_changes (model, model_id, change, update_source, payload) "
       "VALUES ('folder', 'fl_x', '', '', 'not json')");
  write_folders({kBackground});
  RecordingSink windows;
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  auto events = windows.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payloads.size(), 2u);
  EXPECT_EQ(cursor_.id, 5);
  EXPECT_TRUE(captured_.str().starts_with(
      "error quib_app_client::models_ext Skipping model_changes row 4: SqlError(\"Conversion "
      "error from type Text at index: 2, "))
      << captured_.str();
}

// Bytes that are not UTF-8, stored by an earlier version from a peer's text, read as U+FFFD: in
// the journal row the poller delivers, and in the record's own row.
TEST_F(ChangeDelivery, StoredBytesThatAreNotUtf8ReadAndAreDeliveredAsReplacements) {
  const auto ids = write_named_folders({4}, kBackground);
  exec("UPDATE model_changes SET payload = replace(payload, 'aaaa', CAST(X'61FF' AS TEXT))");
  exec("UPDATE folders SET name = CAST(X'62C3' AS TEXT)");
  RecordingSink windows;
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  const auto events = windows.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].payloads.size(), 1u);
  EXPECT_EQ(std::get<models::Folder>(events[0].payloads[0].model).name, "a\xEF\xBF\xBD");
  auto reader = qm().connect();
  ASSERT_TRUE(reader);
  auto folder = models::get_folder(*reader, ids[0]);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->name, "b\xEF\xBF\xBD");
}

TEST_F(ChangeDelivery, FailedEmitsAreLoggedAndNotRepeated) {
  RecordingSink windows;
  windows.fail(true);
  write_folders({kBackground, kMain});
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  EXPECT_EQ(cursor_.id, 4);
  std::jthread forwarder([&] { forward_local_model_writes(*databases_->change_rx, windows); });
  databases_->change_rx->close();
  forwarder.join();
  EXPECT_EQ(captured_.str(),
            "error quib_app_client::models_ext Failed to emit model_writes event: WebviewClosed\n"
            "error quib_app_client::models_ext Failed to emit local model_writes event: "
            "WebviewClosed\n");

  windows.fail(false);
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  EXPECT_TRUE(windows.events().empty());
}

TEST_F(ChangeDelivery, AFailedReadKeepsTheCursor) {
  write_folders({kBackground});
  exec("ALTER TABLE model_changes RENAME TO model_changes_away");
  RecordingSink windows;
  const auto before = cursor_;
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  EXPECT_EQ(cursor_, before);
  EXPECT_TRUE(captured_.str().starts_with(
      "error quib_app_client::models_ext Failed to poll model_changes rows: SqlError("))
      << captured_.str();
  exec("ALTER TABLE model_changes_away RENAME TO model_changes");
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  EXPECT_EQ(windows.events().size(), 1u);
}

// A batch larger than one event may carry goes in parts, on either road: each part within the
// limit unless it is one payload that alone passes it, every part, the batch's last too, waited
// on before the next goes, and the payloads whole and in order.
TEST_F(ChangeDelivery, ABatchPastTheEventLimitGoesInPartsWithinItWholeAndInOrder) {
  constexpr std::size_t kLimit = 3000;
  // Twelve folders of some 1.1 KB and, fifth, one of 5 KB.
  std::vector<std::size_t> sizes(12, 900);
  sizes[4] = 5000;
  for (const bool forwarded : {true, false}) {
    SCOPED_TRACE(forwarded ? "forwarder" : "poller");
    RecordingSink windows(kLimit);
    const std::vector<std::string> written = deliver_named_folders(forwarded, sizes, windows);
    auto events = windows.events();
    std::vector<std::string> heard;
    for (const auto& event : events) {
      SCOPED_TRACE(event.text.substr(0, 40));
      EXPECT_TRUE(event.text.size() <= kLimit || event.payloads.size() == 1) << event.text.size();
      for (const auto& payload : event.payloads) heard.push_back(id_of(payload));
    }
    EXPECT_EQ(heard, written);
    ASSERT_GE(events.size(), 4u);
    // The 5 KB folder alone, between the parts before and after it.
    const auto big = std::ranges::find_if(events, [&](const auto& e) { return id_of(e.payloads[0]) == written[4]; });
    ASSERT_NE(big, events.end());
    EXPECT_EQ(big->payloads.size(), 1u);
    // Every event was waited on: none piles up in a window's session behind another.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(events[i].waited) << i;
  }
}

// Whatever the message limit, an event holds at most kModelWritesPartBytes of payloads (or one
// larger payload), on either road: a run of large records is never held as one text.
TEST_F(ChangeDelivery, AnEventHoldsAtMostItsPartOfLargeRowsOnEitherRoad) {
  constexpr std::size_t kRow = 3u << 20;
  std::vector<std::size_t> sizes(8, kRow);
  sizes[3] = kModelWritesPartBytes + 1000;
  for (const bool forwarded : {true, false}) {
    SCOPED_TRACE(forwarded ? "forwarder" : "poller");
    RecordingSink windows;  // no message limit
    const std::vector<std::string> written = deliver_named_folders(forwarded, sizes, windows);
    std::vector<std::string> heard;
    for (const auto& event : windows.events()) {
      EXPECT_TRUE(event.text.size() <= kModelWritesPartBytes || event.payloads.size() == 1) << event.text.size();
      for (const auto& payload : event.payloads) heard.push_back(id_of(payload));
    }
    EXPECT_EQ(heard, written);
    EXPECT_GE(windows.events().size(), 4u);
  }
}

// Large rows are read a few at a time whatever the event limit: a pass holds no more than
// kPollPassBytes of payloads (and its first row), and the next pass goes on at once.
TEST_F(ChangeDelivery, APollerPassHoldsAtMostItsBytesOfLargeRows) {
  constexpr std::size_t kRow = 3u << 20;
  const std::vector<std::string> written = write_named_folders(std::vector<std::size_t>(12, kRow), kBackground);
  RecordingSink windows;  // no message limit
  std::vector<std::size_t> passes;
  std::size_t heard_before = 0;
  for (bool more = true; more;) {
    more = poll_model_changes(qm(), windows, cursor_);
    std::size_t heard = 0;
    for (const auto& event : windows.events()) heard += event.payloads.size();
    passes.push_back(heard - heard_before);
    heard_before = heard;
  }
  std::vector<std::string> heard;
  for (const auto& event : windows.events()) {
    for (const auto& payload : event.payloads) heard.push_back(id_of(payload));
  }
  EXPECT_EQ(heard, written);
  for (const std::size_t rows : passes) EXPECT_LE(rows, kPollPassBytes / kRow + 1);
  EXPECT_GE(passes.size(), written.size() / (kPollPassBytes / kRow + 1));
}

// The journal's texts go to the windows as the store wrote them: the bytes are those the
// payloads read back and written again would give, for records of every kind in the example
// workspace and texts that need escapes.
TEST_F(ChangeDelivery, ThePollerSendsTheBytesAPayloadReadBackWouldGive) {
  ASSERT_TRUE(models::seed_example_workspace(qm(), kSync));
  auto done = qm().with_tx([&](ClientDb& db) -> std::expected<int, ModelError> {
    models::Folder folder;
    folder.workspace_id = workspace_id_;
    folder.name = "quote \" \\ tab \t nul \x01 é 😀 </script>";
    auto stored = upsert_folder(db, folder, kBackground);
    if (!stored) return std::unexpected(stored.error());
    if (auto gone = models::delete_folder_row(db, *stored, kBackground); !gone) return std::unexpected(gone.error());
    return 0;
  });
  ASSERT_TRUE(done) << done.error().message();

  auto reader = qm().connect();
  ASSERT_TRUE(reader);
  auto rows = models::list_model_changes_since(*reader, cursor_.id, kPollBatch);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_GT(rows->size(), 10u);
  std::string read_back = "[";
  for (const auto& row : *rows) {
    ASSERT_TRUE(row.payload);
    if (read_back.size() > 1) read_back += ',';
    codec::append_json_text(read_back, *row.payload);
  }
  read_back += ']';

  RecordingSink windows;
  EXPECT_FALSE(poll_model_changes(qm(), windows, cursor_));
  auto events = windows.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, read_back);
}

// A stream's recorder waiting for the change channel, on the application's runtime: behind a
// run heavier than the bound alone it waits, and goes on once a take on another thread brings
// the channel under the bound; a closed channel lets it go at once.
TEST(DeliveryRoom, ARecorderWaitsForTheChannelToComeUnderItsBoundAndGoesOnOnceTaken) {
  const fs::path dir = fs::temp_directory_path() / ("quib-delivery-room-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  auto app = shell::App::create({dir.string(), (dir / "logs").string(), ""}, 1, 1);
  auto changes = std::make_shared<models::ChangeQueue>();
  app.manage_shared(changes);
  const auto heavy = [] {
    models::WebsocketEvent event;
    event.message.assign(kDeliveryBacklogBytes, 'x');
    return ModelPayload{models::AnyModel(std::in_place_type<models::WebsocketEvent>, std::move(event)), kMain,
                        models::ModelChangeUpsert{}};
  };
  const auto wait_for_room = [&] {
    return boost::asio::co_spawn(app.runtime().executor(), delivery_room(shell::WeakApp(app)), boost::asio::use_future);
  };
  changes->send({heavy()});
  auto waiting = wait_for_room();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);  // nothing taken yet
  std::jthread forwarder([&] { EXPECT_TRUE(changes->receive()); });
  waiting.get();
  forwarder.join();

  changes->send({heavy()});
  auto closing = wait_for_room();
  changes->close();
  closing.get();
  app.shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace quib::app_client::models_ext
