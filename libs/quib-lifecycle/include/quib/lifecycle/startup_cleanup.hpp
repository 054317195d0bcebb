// The maintenance that runs once per start: it closes the responses and connections the
// previous run left open, trims the change journal, and removes stored bodies whose HTTP
// response is gone. The program closes what was left open before its command table exists,
// where it costs what the unfinished entries cost, and trims the journal (JournalPrune's first
// pass) and sweeps the bodies (OrphanSweep) on threads of their own while it already answers. Blob deletions and file removals cannot roll
// back with the write transaction; they only ever remove what no stored response owns.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <thread>

#include "quib/models/error.hpp"
#include "quib/models/init.hpp"

namespace spdlog {
class logger;
}

namespace quib::lifecycle {

// Target "quib_lifecycle".
spdlog::logger& log();

// On the write transaction of `db`: the three state updates, then the orphaned bodies in
// blobs.sqlite and in `responses_dir`, with an info line "Deleted {n} orphaned response bodies"
// when any went. The first failing step ends it with its error, which the caller's transaction
// turns into a rollback.
[[nodiscard]] std::expected<void, models::ModelError> lifecycle_startup_cleanup(
    const std::filesystem::path& responses_dir, models::ClientDb& db, models::BlobManager& blobs);

// The whole job at once: the journal rows older than an hour (trim_journal, in batches of their
// own, then the database log truncated), then lifecycle_startup_cleanup in one write transaction
// of `query_manager`.
[[nodiscard]] std::expected<void, models::ModelError> run_startup_cleanup(
    models::QueryManager& query_manager, models::BlobManager& blobs,
    const std::filesystem::path& responses_dir);

// The three state updates alone in one write transaction: what must be done before the first
// command runs (a send of this run must not be closed as left over). The journal's trim is not
// waited for: it comes after, on JournalPrune's thread.
[[nodiscard]] std::expected<void, models::ModelError> run_startup_maintenance(
    models::QueryManager& query_manager);

// models::sweep_orphan_bodies on a thread of its own, started at once, with the info line of
// lifecycle_startup_cleanup when bodies went and an error line when the sweep fails. Bodies of
// this run (from `started` on) are never taken. Dropping it asks the sweep to stop between two
// entries and joins the thread, so it can be dropped at any time, also mid-sweep.
class OrphanSweep {
 public:
  OrphanSweep(models::QueryManager queries, models::BlobManager blobs,
              std::filesystem::path responses_dir, std::chrono::system_clock::time_point started);
  OrphanSweep(const OrphanSweep&) = delete;
  OrphanSweep& operator=(const OrphanSweep&) = delete;

  // Blocks until the sweep has ended.
  void wait();

 private:
  std::jthread thread_;
};

}  // namespace quib::lifecycle
