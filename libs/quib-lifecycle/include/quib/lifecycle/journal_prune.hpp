// The change journal's rows older than an hour go while the program runs, not only at the next
// start: a pass every minute deletes them in short batches, each its own write transaction, so
// the journal of a copy that runs for days holds about an hour of changes and the file stops
// growing (SQLite reuses the freed pages). The journal poller reads within a second of a commit,
// so it has long read what a pass removes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "quib/models/error.hpp"
#include "quib/models/init.hpp"

namespace quib::lifecycle {

struct JournalPruneOptions {
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  std::chrono::system_clock::duration max_age = std::chrono::hours(1);
  // Rows one transaction deletes at most.
  std::int64_t batch_rows = 2000;
  // The clock the age is counted on; the journal stamps its rows in UTC from the system clock.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// Deletes the journal rows written before `before` (the journal's time form), `batch_rows` at a
// time, each batch in a write transaction of its own, until a batch finds fewer or `stop` is
// asked. Gives how many went; the first failing batch ends it with its error, the batches
// before it staying deleted.
[[nodiscard]] std::expected<std::int64_t, models::ModelError> prune_journal_before(
    models::QueryManager& queries, std::string_view before, std::int64_t batch_rows,
    std::stop_token stop = {});

// A pass every `interval` on a thread of its own, the first one interval after it starts (the
// start-up maintenance has just pruned). A failed pass is logged at error level and the next
// one tries again. Dropping it asks the thread to stop, between two batches at the latest, and
// joins it.
class JournalPrune {
 public:
  JournalPrune(models::QueryManager queries, JournalPruneOptions options = {});
  JournalPrune(const JournalPrune&) = delete;
  JournalPrune& operator=(const JournalPrune&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace quib::lifecycle
