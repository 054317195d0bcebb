// The journal's rows past their age go while the program runs: in batches, each its own
// transaction, the newer rows left alone, on a schedule whose owner stops it when dropped.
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

TEST_F(JournalPruneTest, OldRowsGoInBatchesAndNewerOnesStay) {
  // One batch takes its limit and no more.
  auto one = qm().with_tx([](models::ClientDb& db) {
    return models::prune_model_changes_before(db, "2020-01-01 01:00:00.000", 1000);
  });
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 1000);

  auto rest = prune_journal_before(qm(), "2020-01-01 01:00:00.000", 1000);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, 1500);
  // The row written at the cut itself is not older than it.
  EXPECT_EQ(first_left(), "3 from 2020-01-01 01:00:00.000");

  // A stop asked before the first batch deletes nothing.
  std::stop_source stopped;
  stopped.request_stop();
  auto none = prune_journal_before(qm(), "2021-01-01 00:00:00.000", 1000, stopped.get_token());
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
    return std::chrono::sys_days{std::chrono::year{2020} / 1 / 1} + 2h + 1s;
  };
  JournalPrune prune(qm(), options);
  second_pass.wait();  // the first pass has ended
  EXPECT_EQ(first_left(), "2 from 2020-01-01 01:00:01.000");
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
