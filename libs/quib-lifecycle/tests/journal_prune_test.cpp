// The journal's rows past their age go while the program runs: in batches, each its own
// transaction, the newer rows left alone, on a schedule whose owner stops it when dropped, and
// aged on the boot's clock, not the system clock that stamps `created_at`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <random>
#include <string>

#include "quib/lifecycle/journal_prune.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "sql.hpp"

namespace quib::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class JournalPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quib_journal_prune_" + std::to_string(std::random_device{}()));
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
    // Only these: 2,500 rows of 2020-01-01 00:00, one a millisecond, then 3 of 01:00 on.
    exec("DELETE FROM model_changes");
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2502) "
         "INSERT INTO model_changes (model, model_id, change, update_source, payload, created_at) "
         "SELECT 'workspace', 'wk_' || i, '', '', '{}', "
         "STRFTIME('%Y-%m-%d %H:%M:%f', '2020-01-01 00:00:00', "
         "CASE WHEN i < 2500 THEN '+' || (i / 1000.0) || ' seconds' "
         "ELSE '+' || (3600 + i - 2500) || ' seconds' END) FROM n");
    // The journal's clock reads as the Unix time here, each row's reading its `created_at`.
    exec("UPDATE journal_clock SET offset_ms = 0");
    exec("UPDATE model_changes SET clock_ms = "
         "CAST(ROUND((JULIANDAY(created_at) - 2440587.5) * 86400000) AS INTEGER)");
  }
  void TearDown() override {
    databases_.reset();
    fs::remove_all(dir_);
  }

  models::QueryManager& qm() { return databases_->query_manager; }
  void exec(const std::string& sql) { test_sql::exec(qm(), sql); }
  std::string first_left() {
    return test_sql::text(qm(), "SELECT COUNT(*) || ' from ' || MIN(created_at) FROM model_changes");
  }

  fs::path dir_;
  std::optional<models::Databases> databases_;
};

// 2020-01-01 00:00 UTC and `later`, on the fixture's journal clock.
std::chrono::milliseconds at(std::chrono::milliseconds later) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}.time_since_epoch()) +
         later;
}

TEST_F(JournalPruneTest, OldRowsGoInBatchesAndNewerOnesStay) {
  // One batch takes its limit and no more.
  auto one = qm().with_tx([](models::ClientDb& db) {
    return models::prune_model_changes_before(db, at(1h), 1000);
  });
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 1000);

  auto rest = prune_journal_before(qm(), at(1h), 1000);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, 1500);
  // The row written at the cut itself is not older than it.
  EXPECT_EQ(first_left(), "3 from 2020-01-01 01:00:00.000");

  // A stop asked before the first batch deletes nothing.
  std::stop_source stopped;
  stopped.request_stop();
  auto none = prune_journal_before(qm(), at(24h * 366), 1000, stopped.get_token());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(first_left(), "3 from 2020-01-01 01:00:00.000");
}

TEST_F(JournalPruneTest, TheScheduleTakesTheRowsPastTheirAgeOnItsClock) {
  // A clock at 02:00:01: the rows from 01:00:01 on are under an hour old.
  std::latch second_pass(1);
  std::atomic<int> passes = 0;
  JournalPruneOptions options;
  options.interval = 1ms;
  options.batch_rows = 700;
  options.now = [&] {
    if (++passes == 2) second_pass.count_down();
    return at(2h + 1s);
  };
  JournalPrune prune(qm(), options);
  second_pass.wait();  // the first pass has ended
  EXPECT_EQ(first_left(), "2 from 2020-01-01 01:00:01.000");
}

// Rows written while the system clock stood an hour back (their `created_at` 62 minutes before
// it, once it came forward) are a moment old: a pass leaves them, and one an hour on takes them.
TEST_F(JournalPruneTest, ARowWrittenWhileTheSystemClockWasBackKeepsItsHour) {
  exec("DELETE FROM model_changes");
  auto written = qm().with_tx([](models::ClientDb& db) -> std::expected<int, models::ModelError> {
    for (int i = 0; i < 3; ++i) {
      models::Workspace workspace;
      workspace.id = "wk_back_" + std::to_string(i);
      if (auto stored = models::upsert_workspace(db, workspace, models::UpdateSourceBackground{}); !stored) {
        return std::unexpected(stored.error());
      }
    }
    return 0;
  });
  ASSERT_TRUE(written) << written.error().message();
  exec("UPDATE model_changes SET created_at = STRFTIME('%Y-%m-%d %H:%M:%f', 'now', '-62 minutes')");

  JournalPruneOptions options;
  auto none = prune_journal(qm(), options);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  options.now = [] { return changes::boot_clock_now() + 1h + 1s; };
  auto all = prune_journal(qm(), options);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, 3);
}

TEST_F(JournalPruneTest, DroppingTheScheduleStopsItsWait) {
  JournalPruneOptions options;
  options.interval = std::chrono::hours(24);
  options.max_age = 0s;
  { JournalPrune prune(qm(), options); }  // joins at once rather than after a day
  EXPECT_EQ(first_left(), "2503 from 2020-01-01 00:00:00.000");
}

}  // namespace
}  // namespace quib::lifecycle
