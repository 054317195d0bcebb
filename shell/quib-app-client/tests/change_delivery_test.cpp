// Delivery of committed changes to the windows: the forwarder for window-caused changes, the
// journal poller for the rest, over a real db.sqlite and a recording window sink.
#include "quib/app_client/change_delivery.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/models/init.hpp"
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
  };

  std::expected<void, std::string> emit_all(std::string_view event,
                                            std::string payload_json) override {
    auto payloads = codec::from_json_text<std::vector<ModelPayload>>(payload_json);
    EXPECT_TRUE(payloads) << payload_json;
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("WebviewClosed"));
    events_.push_back({std::string(event), payloads ? std::move(*payloads) : std::vector<ModelPayload>{},
                       std::chrono::steady_clock::now()});
    arrived_.notify_all();
    return {};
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
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  bool fail_ = false;
};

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
    std::this_thread::sleep_for(2ms);
    cursor_ = start_cursor();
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
  EXPECT_EQ(cursor_.id, 0);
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

}  // namespace
}  // namespace quib::app_client::models_ext
