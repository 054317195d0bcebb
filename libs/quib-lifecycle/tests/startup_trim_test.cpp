// The start-up trim of a journal grown past its hour: it runs after the maintenance the first
// commands wait for, the database log its deletions grew goes back to its usual size, its
// truncation holds no write while a reader holds the log back and goes once the reader lets go,
// and a process killed during the trim (its batches, or the truncation of the log after them)
// loses nothing committed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "quib/lifecycle/journal_prune.hpp"
#include "quib/lifecycle/startup_cleanup.hpp"
#include "quib/models/init.hpp"
#include "sql.hpp"

namespace quib::lifecycle {
namespace {

namespace fs = std::filesystem;

// Rows of 2020 (past any hour) and the few recent ones that must stay.
constexpr int kOldRows = 40'000;
constexpr int kRecentRows = 50;
// SQLite's own checkpoint threshold, 1,000 pages of 4 KiB: the log of a copy at rest.
constexpr std::uintmax_t kUsualLogBytes = 1000 * 4096;

class StartupTrim : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quib_startup_trim_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    open();
    seed();
  }
  void TearDown() override {
    databases_.reset();
    fs::remove_all(dir_);
  }

  void seed() {
    exec("DELETE FROM model_changes");
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kOldRows - 1) +
         ") INSERT INTO model_changes (model, model_id, change, update_source, payload, created_at) "
         "SELECT 'workspace', 'wk_' || i, '', '', printf('%.1000c', 'x'), "
         "'2020-01-01 00:00:00.000' FROM n");
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kRecentRows - 1) +
         ") INSERT INTO model_changes (model, model_id, change, update_source, payload, clock_ms) "
         "SELECT 'workspace', 'wk_new_' || i, '', '', '{}', " +
         test_sql::journal_clock_ago(std::chrono::milliseconds(0)) + " FROM n");
    // Only what the trim writes counts in the log's size.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  void open() {
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_.emplace(std::move(*databases));
  }
  models::QueryManager& qm() { return databases_->query_manager; }
  void exec(const std::string& sql) { test_sql::exec(qm(), sql); }
  std::string text(const std::string& sql) { return test_sql::text(qm(), sql); }
  std::uintmax_t log_bytes() const {
    std::error_code missing;
    const auto size = fs::file_size(dir_ / "db.sqlite-wal", missing);
    return missing ? 0 : size;
  }

  fs::path dir_;
  std::optional<models::Databases> databases_;
};

TEST_F(StartupTrim, TheLogGoesBackToItsUsualSizeOnceTheTrimIsDone) {
  auto trimmed = trim_journal(qm());
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_EQ(*trimmed, kOldRows);
  EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes"), std::to_string(kRecentRows));
  EXPECT_LE(log_bytes(), kUsualLogBytes);
}

// The maintenance before the first command leaves the journal as it is, and reads answer while
// the prune's first pass, the trim, is held before its first batch; let go, it trims and the log
// goes back to its usual size.
TEST_F(StartupTrim, TheCopyAnswersWhileTheTrimIsStillToRun) {
  using namespace std::chrono_literals;
  auto maintained = run_startup_maintenance(qm());
  ASSERT_TRUE(maintained) << maintained.error().message();
  EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes"), std::to_string(kOldRows + kRecentRows));

  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::promise<void> trim_asked, trim_over;
  std::atomic<int> passes = 0;
  JournalPruneOptions options;
  options.trim_at_start = true;
  options.interval = 1ms;
  options.now = [&, released] {
    const int pass = ++passes;
    if (pass == 1) {
      trim_asked.set_value();
      released.wait();
    } else if (pass == 2) {
      trim_over.set_value();  // the first pass, the trim and its truncation, has ended
    }
    return changes::boot_clock_now();
  };
  JournalPrune prune(qm(), options);
  ASSERT_EQ(trim_asked.get_future().wait_for(60s), std::future_status::ready) << "the trim never started";
  EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes"), std::to_string(kOldRows + kRecentRows));
  let_go.set_value();
  ASSERT_EQ(trim_over.get_future().wait_for(60s), std::future_status::ready) << "the trim never ended";
  EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes"), std::to_string(kRecentRows));
  EXPECT_LE(log_bytes(), kUsualLogBytes);
}

// A reader holding the log from before the trim's batches keeps the truncation from going: each
// try gives up at once, holding no write, so writes that wait for no lock at all go through
// between and beside the tries, as do the store's own; once the reader lets go, the next try
// truncates the log.
TEST_F(StartupTrim, ATruncationAReaderHoldsBackHoldsNoWriteAndGoesOnceItLetsGo) {
  using namespace std::chrono_literals;
  exec("UPDATE model_changes SET payload = payload WHERE id = (SELECT MAX(id) FROM model_changes)");
  auto reader = qm().read_pool().get();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->get().execute("BEGIN"));
  {
    auto read = reader->get().prepare("SELECT COUNT(*) FROM model_changes");
    ASSERT_TRUE(read && read->step().value_or(false));
  }
  auto beside = database::Connection::open((dir_ / "db.sqlite").string());
  ASSERT_TRUE(beside);
  sqlite3_busy_timeout(beside->handle(), 0);

  std::atomic<int> refused = 0;
  std::promise<void> first_refused, went;
  JournalPruneOptions options;
  options.trim_at_start = true;
  options.interval = std::chrono::hours(24);
  options.truncate_retry = 1ms;
  options.truncation_tried = [&](bool truncated) {
    if (truncated) {
      went.set_value();
    } else if (++refused == 1) {
      first_refused.set_value();
    }
  };
  JournalPrune prune(qm(), options);
  // The batches are done by the first refusal; probes go on until a good many more.
  ASSERT_EQ(first_refused.get_future().wait_for(60s), std::future_status::ready) << "no truncation was tried";
  for (int probes = 0; refused < 20; ++probes) {
    ASSERT_TRUE(beside->execute("BEGIN IMMEDIATE; COMMIT")) << "probe " << probes << " met a held write";
    if (probes % 50 == 0) exec("UPDATE journal_clock SET boot_id = boot_id");
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes"), std::to_string(kRecentRows));
  EXPECT_GT(log_bytes(), kUsualLogBytes);

  ASSERT_TRUE(reader->get().execute("COMMIT"));
  ASSERT_EQ(went.get_future().wait_for(60s), std::future_status::ready) << "the truncation never went";
  EXPECT_LE(log_bytes(), kUsualLogBytes);
}

// The child opens the database, says so on the pipe and runs the trim (or prunes first and says
// so before the log's truncation); it is killed as soon as it has said so. Afterwards every recent row is there, the file is whole, and the
// next start trims what is left.
TEST_F(StartupTrim, AKillDuringTheTrimLosesNothingCommitted) {
  struct Case {
    const char* name;
    bool batches;  // else only the truncation of the log the batches grew
  };
  for (const Case& c : {Case{"during the batches", true}, Case{"during the log's truncation", false}}) {
    SCOPED_TRACE(c.name);
    if (!databases_) open();
    seed();
    // The child's SQLite starts from no connection of this process.
    databases_.reset();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
      if (!databases) ::_exit(2);
      // The log of the batches stays while the child holds its connections.
      if (!c.batches && !prune_journal(databases->query_manager)) ::_exit(2);
      const char ready = 1;
      if (::write(pipe_fds[1], &ready, 1) != 1) ::_exit(3);
      if (c.batches) {
        (void)trim_journal(databases->query_manager);
      } else {
        (void)databases->query_manager.write_pool().try_truncate_log();
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char ready = 0;
    const bool said = ::read(pipe_fds[0], &ready, 1) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(said) << "the child could not open the database: " << status;

    open();
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes WHERE model_id LIKE 'wk_new_%'"),
              std::to_string(kRecentRows));
    auto trimmed = trim_journal(qm());
    ASSERT_TRUE(trimmed) << trimmed.error().message();
    EXPECT_EQ(text("SELECT COUNT(*) FROM model_changes"), std::to_string(kRecentRows));
    EXPECT_LE(log_bytes(), kUsualLogBytes);
  }
}

}  // namespace
}  // namespace quib::lifecycle
