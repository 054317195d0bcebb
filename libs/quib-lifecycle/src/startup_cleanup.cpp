/*
 * Closes what the previous run left open and removes bodies without a response, either all in one
 * call or split over the start. run_startup_cleanup does the whole job on the caller's thread,
 * while run_startup_maintenance only closes the states and OrphanSweep takes the bodies later on
 * its own thread.
 */
#include "quib/lifecycle/startup_cleanup.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

#include "quib/lifecycle/journal_prune.hpp"
#include "quib/log/log.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/maintenance.hpp"

namespace quib::lifecycle {
namespace {

std::expected<void, models::ModelError> close_previous_run(models::ClientDb& db) {
  for (auto cancel : {&models::cancel_pending_http_responses,
                      &models::cancel_pending_grpc_connections,
                      &models::cancel_pending_websocket_connections}) {
    if (auto done = cancel(db); !done) return done;
  }
  return {};
}

// A file stamped this little before the start may still be this run's own: the kernel stamps
// files from a clock that lags the one the start was read from.
constexpr auto kFileClockLag = std::chrono::seconds(1);

void log_removed(std::uint64_t removed) {
  if (removed > 0) log().info("Deleted {} orphaned response bodies", removed);
}

}  // namespace

spdlog::logger& log() {
  // Made on the first call; the language guards this against several threads calling at once, as
  // the background threads here may.
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_lifecycle");
  return *logger;
}

std::expected<void, models::ModelError> lifecycle_startup_cleanup(
    const std::filesystem::path& responses_dir, models::ClientDb& db, models::BlobManager& blobs) {
  // The states go first because a rollback can undo them. If closing fails, no body has been
  // touched yet.
  if (auto closed = close_previous_run(db); !closed) return closed;
  auto removed = cleanup_orphans(db, blobs, responses_dir);
  if (!removed) return std::unexpected(std::move(removed.error()));
  log_removed(*removed);
  return {};
}

std::expected<void, models::ModelError> run_startup_cleanup(
    models::QueryManager& query_manager, models::BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  // Outside the transaction below, so the trimmed rows stay deleted even when the cleanup rolls
  // back.
  if (auto trimmed = trim_journal(query_manager); !trimmed) return std::unexpected(std::move(trimmed.error()));
  return query_manager.with_tx(
      [&](models::ClientDb& db) { return lifecycle_startup_cleanup(responses_dir, db, blobs); });
}

std::expected<void, models::ModelError> run_startup_maintenance(
    models::QueryManager& query_manager) {
  return query_manager.with_tx(close_previous_run);
}

OrphanSweep::OrphanSweep(models::QueryManager queries, models::BlobManager blobs,
                         std::filesystem::path responses_dir,
                         std::chrono::system_clock::time_point started)
    : thread_([queries = std::move(queries), blobs = std::move(blobs),
               responses_dir = std::move(responses_dir), started](std::stop_token stop) mutable {
        // A start at 12:00:10 gives a cut at 12:00:09, so a file of this run stamped 12:00:09.99
        // is kept.
        auto removed =
            sweep_orphan_bodies(queries, blobs, responses_dir, started - kFileClockLag, stop);
        if (!removed) {
          log().error("Sweeping orphaned response bodies failed: {}", removed.error().message());
          return;
        }
        log_removed(*removed);
      }) {}

void OrphanSweep::wait() {
  // A second call returns at once, where joining a thread twice would throw.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quib::lifecycle
