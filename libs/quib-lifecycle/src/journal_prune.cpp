/*
 * Deletes change journal rows older than a cut and then tries to truncate the database log, either
 * once for a caller or on a schedule with a thread of its own. The one-shot path goes from
 * trim_journal through prune_journal to prune_journal_before. The thread calls prune_journal and
 * truncate_log itself, because it has to remember a truncation that a reader held up. The stop
 * token is handed down to the batch loop, so a stop takes effect between two batches.
 */
#include "quib/lifecycle/journal_prune.hpp"

#include <algorithm>
#include <chrono>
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
    // Each batch is a transaction of its own, so an error in a later one does not bring back the
    // rows already deleted.
    auto pruned = queries.with_tx([&](models::ClientDb& db) {
      return models::prune_model_changes_before(db, boot_before, batch_rows);
    });
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    total += *pruned;
    // A short batch means no older rows are left. With batches of 1,000, 1,500 rows take two
    // transactions and 2,000 take three, the last deleting none.
    if (*pruned < batch_rows) break;
  }
  // A stop is no error: the rows deleted so far are returned.
  return total;
}

std::expected<std::int64_t, models::ModelError> prune_journal(models::QueryManager& queries,
                                                               const JournalPruneOptions& options,
                                                               std::stop_token stop) {
  return prune_journal_before(queries, options.now() - options.max_age, options.batch_rows, stop);
}

bool truncate_log(models::QueryManager& queries) {
  auto truncated = queries.write_pool().try_truncate_log();
  if (!truncated) {
    log().warn("Truncating the database log after the journal's trim failed: {}", truncated.error().text);
    // True means nothing is left to retry. A failed attempt is warned about and given up; only a
    // log held by a reader gives false.
    return true;
  }
  if (!*truncated) log().debug("A reader holds the database log; its truncation is tried again later");
  return *truncated;
}

std::expected<std::int64_t, models::ModelError> trim_journal(models::QueryManager& queries,
                                                              const JournalPruneOptions& options,
                                                              std::stop_token stop) {
  auto pruned = prune_journal(queries, options, stop);
  if (pruned) (void)truncate_log(queries);
  return pruned;
}

JournalPrune::JournalPrune(models::QueryManager queries, JournalPruneOptions options)
    : thread_([queries = std::move(queries), options = std::move(options)](std::stop_token stop) mutable {
        using Clock = std::chrono::steady_clock;
        const auto report = [](const std::expected<std::int64_t, models::ModelError>& pruned) {
          if (!pruned) {
            log().error("Pruning the change journal failed: {}", pruned.error().debug());
          } else if (*pruned > 0) {
            log().debug("Pruned {} change journal rows", *pruned);
          }
        };
        // The log's truncation still to go: tried at once after the trim, then every
        // truncate_retry between the passes until it goes.
        bool truncation_owed = false;
        const auto truncate = [&] {
          truncation_owed = !truncate_log(queries);
          if (options.truncation_tried) options.truncation_tried(!truncation_owed);
        };
        if (options.trim_at_start) {
          auto pruned = prune_journal(queries, options, stop);
          report(pruned);
          if (pruned) truncate();
        }
        // Each wait ends early only at the stop: released once, when the schedule is dropped.
        std::binary_semaphore stopped(0);
        // Declared after the semaphore it releases, so it is gone before it. If the stop was
        // already asked, the callback runs right here and the first wait ends at once.
        const std::stop_callback on_stop(stop, [&stopped] { stopped.release(); });
        auto next_pass = Clock::now() + options.interval;
        while (true) {
          const auto until = truncation_owed ? std::min(next_pass, Clock::now() + options.truncate_retry) : next_pass;
          if (stopped.try_acquire_until(until)) break;
          if (truncation_owed) truncate();
          // A wake for the truncation alone leaves next_pass as it is, so retries do not put off
          // the next pass.
          if (Clock::now() < next_pass) continue;
          report(prune_journal(queries, options, stop));
          next_pass = Clock::now() + options.interval;
        }
      }) {}

}  // namespace quib::lifecycle
