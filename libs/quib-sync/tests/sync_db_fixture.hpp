// A real db.sqlite and blobs.sqlite in a temporary directory, a sync directory beside them, and
// the calculation and apply as the commands run them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/sync/sync_ops.hpp"
#include "sync_fixtures.hpp"

namespace quib::sync::test_support {

// mkdtemp writes the unique name over the six X's inside pattern itself, so the string returned is
// the directory that was created. Nothing here deletes it; the fixture does so in TearDown, other
// callers do it themselves.
inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quib-sync-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// A file that is missing and one that is empty both give an empty string, so a test that cares
// must check for existence separately.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the bytes are in the file when this returns.
inline void spill(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SyncDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    dir_ = root_ / "sync";
    std::filesystem::create_directories(dir_);
    auto opened = models::init(root_ / "db.sqlite", root_ / "blobs.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    dbs_.emplace(std::move(*opened));
    // Drops the changes queued while the databases were set up, as seed() does after each store,
    // so a test that reads change_rx sees only what it caused itself.
    dbs_->change_rx->drain();
  }
  void TearDown() override {
    // Closes the databases before their files are deleted.
    dbs_.reset();
    std::error_code ec;
    // A test may have taken rights away from root_, and without them the removal below would fail.
    // The error_code overloads keep a failed cleanup from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  models::QueryManager& qm() { return dbs_->query_manager; }

  // Stores the record with its own times (as an import does).
  template <class T>
  T seed(T record) {
    auto stored = qm().with_tx([&](models::ClientDb& db) {
      return db.upsert(record, models::UpdateSourceImport{});
    });
    EXPECT_TRUE(stored) << stored.error().message();
    dbs_->change_rx->drain();
    return *stored;
  }

  // The fixtures' workspace and its content, stored.
  void seed_every_kind() {
    // visit picks the seed() instance for the record type each model holds.
    for (const SyncModel& model : every_kind()) {
      std::visit([&](const auto& r) { seed(r); }, model.record);
    }
  }

  std::expected<std::vector<SyncOp>, Error> calculate(const std::filesystem::path& dir,
                                                      std::string_view workspace = "wk_AbCdEfGhJk") {
    auto db = qm().connect();
    EXPECT_TRUE(db);
    return calculate_sync_ops(*db, workspace, dir);
  }
  std::vector<SyncOp> ops() {
    auto calculated = calculate(dir_);
    EXPECT_TRUE(calculated) << calculated.error().message();
    // A failed calculation fails the test but still returns an empty list, so the caller runs on
    // without dereferencing an error.
    return calculated ? *calculated : std::vector<SyncOp>{};
  }
  // The files left out, as their warnings.
  std::expected<std::vector<std::string>, Error> apply(const std::vector<SyncOp>& ops,
                                                       std::string_view workspace = "wk_AbCdEfGhJk") {
    return apply_sync(qm(), dbs_->blob_manager, root_ / "responses", workspace, dir_, ops);
  }
  std::vector<models::SyncState> states() {
    auto db = qm().connect();
    auto listed = models::list_sync_states(*db, "wk_AbCdEfGhJk", dir_);
    EXPECT_TRUE(listed);
    return *listed;
  }
  // Looks the state up by record id among the states of dir_. With no match it marks the test
  // failed and returns an empty state rather than stopping the caller.
  models::SyncState state_of(std::string_view id) {
    for (auto& s : states()) {
      if (s.model_id == id) return s;
    }
    ADD_FAILURE() << "no state for " << id;
    return {};
  }
  // Runs raw SQL on a write connection, for rows that seed() cannot bring about.
  void exec(std::string_view sql) {
    auto connection = qm().write_pool().get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute(sql));
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  // Optional so that SetUp can fill it and TearDown can close it while the fixture object still
  // exists.
  std::optional<models::Databases> dbs_;
};

// The operations' tags and record ids, sorted, for comparing lists of no defined order.
inline std::vector<std::string> shown(const std::vector<SyncOp>& ops) {
  // Duplicates stay in the list, so a comparison also notices an operation that appears twice.
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(display(op));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quib::sync::test_support
