#include "quib/lifecycle/journal_prune.hpp"

#include <semaphore>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quib/lifecycle/startup_cleanup.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/model_changes.hpp"

namespace quib::lifecycle {

std::expected<std::int64_t, models::ModelError> prune_journal_before(models::QueryManager& queries,
                                                                      std::chrono::milliseconds boot_before,
                                                                      std::int64_t batch_rows,
                                                                      std::stop_token stop) {
  std::int64_t total = 0;
  while (!stop.stop_requested()) {
    auto pruned = queries.with_tx([&](models::ClientDb& db) {
      return models::prune_model_changes_before(db, boot_before, batch_rows);
    });
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    total += *pruned;
    if (*pruned < batch_rows) break;
  }
  return total;
}

std::expected<std::int64_t, models::ModelError> prune_journal(models::QueryManager& queries,
                                                               const JournalPruneOptions& options,
                                                               std::stop_token stop) {
  return prune_journal_before(queries, options.now() - options.max_age, options.batch_rows, stop);
}

std::expected<std::int64_t, models::ModelError> trim_journal(models::QueryManager& queries,
                                                              const JournalPruneOptions& options,
                                                              std::stop_token stop) {
  auto pruned = prune_journal(queries, options, stop);
  if (!pruned) return pruned;
  // Readers may hold the truncation back for as long as the busy time-out; the copy answers
  // meanwhile, and the log keeps its size only if they hold it longer.
  if (auto truncated = queries.write_pool().truncate_log(); !truncated) {
    log().warn("Truncating the database log after the journal's trim failed: {}", truncated.error().text);
  }
  return pruned;
}

JournalPrune::JournalPrune(models::QueryManager queries, JournalPruneOptions options)
    : thread_([queries = std::move(queries), options = std::move(options)](std::stop_token stop) mutable {
        const auto report = [](const std::expected<std::int64_t, models::ModelError>& pruned) {
          if (!pruned) {
            log().error("Pruning the change journal failed: {}", pruned.error().debug());
          } else if (*pruned > 0) {
            log().debug("Pruned {} change journal rows", *pruned);
          }
        };
        if (options.trim_at_start) report(trim_journal(queries, options, stop));
        // Each pass waits for the stop alone: released once, when the schedule is dropped.
        std::binary_semaphore stopped(0);
        const std::stop_callback on_stop(stop, [&stopped] { stopped.release(); });
        while (!stopped.try_acquire_for(options.interval)) report(prune_journal(queries, options, stop));
      }) {}

}  // namespace quib::lifecycle
