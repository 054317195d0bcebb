#include "quib/lifecycle/startup_cleanup.hpp"

#include <spdlog/spdlog.h>

#include <memory>

#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/maintenance.hpp"
#include "quib/models/queries/model_changes.hpp"

namespace quib::lifecycle {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_lifecycle");
  return *logger;
}

std::expected<void, models::ModelError> lifecycle_startup_cleanup(
    const std::filesystem::path& responses_dir, models::ClientDb& db, models::BlobManager& blobs) {
  if (auto pruned = prune_model_changes(db, 1); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  for (auto cancel : {&models::cancel_pending_http_responses,
                      &models::cancel_pending_grpc_connections,
                      &models::cancel_pending_websocket_connections}) {
    if (auto done = cancel(db); !done) return done;
  }
  auto removed = cleanup_orphans(db, blobs, responses_dir);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed > 0) log().info("Deleted {} orphaned response bodies", *removed);
  return {};
}

std::expected<void, models::ModelError> run_startup_cleanup(
    models::QueryManager& query_manager, models::BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  return query_manager.with_tx(
      [&](models::ClientDb& db) { return lifecycle_startup_cleanup(responses_dir, db, blobs); });
}

}  // namespace quib::lifecycle
