// A process killed at any moment of its start-up or of its writes leaves files the next start
// opens: every migration and blob migration is there whole or not at all, and every committed
// write transaction is there with its journal rows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quib/models/init.hpp"
#include "quib/models/workspace.hpp"
#include "schema_snapshot.hpp"

namespace quib::models {
namespace {

namespace fs = std::filesystem;
using test_support::query_text;

// Starts, then writes workspaces (each with its journal row) and request bodies until killed.
[[noreturn]] void start_and_write(const fs::path& dir) {
  auto databases = init(dir / "db.sqlite", dir / "blobs.sqlite");
  if (!databases) _exit(2);
  for (int i = 0;; ++i) {
    auto stored = databases->query_manager.with_tx([i](ClientDb& db) {
      Workspace workspace;
      workspace.name = "w" + std::to_string(i);
      return db.upsert(workspace, UpdateSourceBackground{});
    });
    if (!stored) _exit(3);
    auto body = databases->blob_manager.with_tx([&](BlobWriteContext& blobs) {
      const std::string response_id = "rs_" + std::to_string(getpid()) + "_" + std::to_string(i);
      return blobs.insert_body(request_body_id(response_id),
                               std::vector<std::uint8_t>(70000, static_cast<std::uint8_t>(i)));
    });
    if (!body) _exit(4);
  }
}

TEST(CrashRecovery, KilledStartsAndWritesLeaveFilesTheNextStartOpens) {
  const fs::path dir =
      fs::temp_directory_path() / ("quib_crash_" + std::to_string(std::random_device{}()));
  std::mt19937 random(12345);
  // Early kills land in the migrations, later ones among the writes.
  for (int round = 0; round < 16; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) start_and_write(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % (20 + 15 * round)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
  }

  auto databases = init(dir / "db.sqlite", dir / "blobs.sqlite");
  ASSERT_TRUE(databases) << databases.error().message();
  auto main = databases->query_manager.read_pool().get();
  ASSERT_TRUE(main);
  EXPECT_EQ(query_text(main->get(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(query_text(main->get(), "SELECT COUNT(*) FROM _sqlx_migrations"), "75\n");
  // Each committed workspace came with its journal row, and nothing else did.
  EXPECT_EQ(query_text(main->get(), "SELECT COUNT(*) FROM workspaces"),
            query_text(main->get(), "SELECT COUNT(*) FROM model_changes WHERE model = 'workspace'"));
  auto blobs = databases->blob_manager.read_pool().get();
  ASSERT_TRUE(blobs);
  EXPECT_EQ(query_text(blobs->get(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(query_text(blobs->get(), "SELECT COUNT(*) FROM _blob_migrations"), "1\n");
  // Bodies are whole: one 70000-byte chunk each.
  EXPECT_EQ(query_text(blobs->get(), "SELECT COUNT(*) FROM body_chunks WHERE length(data) != 70000"),
            "0\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::models
