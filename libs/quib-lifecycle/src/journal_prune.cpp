#include "quib/lifecycle/journal_prune.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quib/changes/cursor.hpp"
#include "quib/lifecycle/startup_cleanup.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/model_changes.hpp"

namespace quib::lifecycle {

std::expected<std::int64_t, models::ModelError> prune_journal_before(models::QueryManager& queries,
                                                                      std::string_view before,
                                                                      std::int64_t batch_rows,
                                                                      std::stop_token stop) {
  std::int64_t total = 0;
  while (!stop.stop_requested()) {
    auto pruned = queries.with_tx([&](models::ClientDb& db) {
      return models::prune_model_changes_before(db, before, batch_rows);
    });
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    total += *pruned;
    if (*pruned < batch_rows) break;
  }
  return total;
}

JournalPrune::JournalPrune(models::QueryManager queries, JournalPruneOptions options)
    : thread_([queries = std::move(queries), options = std::move(options)](std::stop_token stop) mutable {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (true) {
          {
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, stop, options.interval, [] { return false; }) ||
                stop.stop_requested()) {
              return;
            }
          }
          const std::string before = changes::journal_time(options.now() - options.max_age);
          auto pruned = prune_journal_before(queries, before, options.batch_rows, stop);
          if (!pruned) {
            log().error("Pruning the change journal failed: {}", pruned.error().debug());
          } else if (*pruned > 0) {
            log().debug("Pruned {} change journal rows", *pruned);
          }
        }
      }) {}

}  // namespace quib::lifecycle
