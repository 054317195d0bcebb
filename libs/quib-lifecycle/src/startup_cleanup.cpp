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

// The journal's old rows, then the log truncated: their deletions grow it (201 MB for 285,000
// rows), as does a run killed before it truncated its own, and no later checkpoint gives that
// disk back. Nothing reads yet, so nothing holds the truncation. A log left at its size costs
// disk, not data: its failure is logged and start-up goes on.
std::expected<void, models::ModelError> trim_journal(models::QueryManager& query_manager) {
  if (auto pruned = prune_journal(query_manager); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  if (auto truncated = query_manager.write_pool().truncate_log(); !truncated) {
    log().warn("Truncating the database log after the journal's trim failed: {}", truncated.error().text);
  }
  return {};
}

void log_removed(std::uint64_t removed) {
  if (removed > 0) log().info("Deleted {} orphaned response bodies", removed);
}

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_lifecycle");
  return *logger;
}

std::expected<void, models::ModelError> lifecycle_startup_cleanup(
    const std::filesystem::path& responses_dir, models::ClientDb& db, models::BlobManager& blobs) {
  if (auto closed = close_previous_run(db); !closed) return closed;
  auto removed = cleanup_orphans(db, blobs, responses_dir);
  if (!removed) return std::unexpected(std::move(removed.error()));
  log_removed(*removed);
  return {};
}

std::expected<void, models::ModelError> run_startup_cleanup(
    models::QueryManager& query_manager, models::BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  if (auto trimmed = trim_journal(query_manager); !trimmed) return trimmed;
  return query_manager.with_tx(
      [&](models::ClientDb& db) { return lifecycle_startup_cleanup(responses_dir, db, blobs); });
}

std::expected<void, models::ModelError> run_startup_maintenance(
    models::QueryManager& query_manager) {
  if (auto trimmed = trim_journal(query_manager); !trimmed) return trimmed;
  return query_manager.with_tx(close_previous_run);
}

OrphanSweep::OrphanSweep(models::QueryManager queries, models::BlobManager blobs,
                         std::filesystem::path responses_dir,
                         std::chrono::system_clock::time_point started)
    : thread_([queries = std::move(queries), blobs = std::move(blobs),
               responses_dir = std::move(responses_dir), started](std::stop_token stop) mutable {
        auto removed =
            sweep_orphan_bodies(queries, blobs, responses_dir, started - kFileClockLag, stop);
        if (!removed) {
          log().error("Sweeping orphaned response bodies failed: {}", removed.error().message());
          return;
        }
        log_removed(*removed);
      }) {}

void OrphanSweep::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quib::lifecycle
