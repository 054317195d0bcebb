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

#include "quib/changes/journal.hpp"
#include "quib/models/error.hpp"
#include "quib/models/init.hpp"

namespace quib::lifecycle {

struct JournalPruneOptions {
  std::chrono::milliseconds interval = std::chrono::seconds(60);
  std::chrono::milliseconds max_age = std::chrono::hours(1);
  // Rows one transaction deletes at most.
  std::int64_t batch_rows = 2000;
  // The first pass at once, the start-up's trim (trim_journal), rather than one interval after
  // the start.
  bool trim_at_start = false;
  // How long after a truncation of the log that could not go (a reader on an older part of it)
  // the trim tries again, until it goes.
  std::chrono::milliseconds truncate_retry = std::chrono::seconds(2);
  // For tests: each try of the trim's truncation of the log, and whether it went (told on the
  // prune's thread).
  std::function<void(bool truncated)> truncation_tried = {};
  // The clock the age is counted on: the boot's, which the journal stamps its rows with (the
  // system clock steps, and a row written while it was back went as soon as it came forward).
  std::function<std::chrono::milliseconds()> now = [] { return changes::boot_clock_now(); };
};

// Deletes the journal rows written before `boot_before` on the boot's clock, `batch_rows` at a
// time, each batch in a write transaction of its own, until a batch finds fewer or `stop` is
// asked. Gives how many went; the first failing batch ends it with its error, the batches
// before it staying deleted.
[[nodiscard]] std::expected<std::int64_t, models::ModelError> prune_journal_before(
    models::QueryManager& queries, std::chrono::milliseconds boot_before, std::int64_t batch_rows,
    std::stop_token stop = {});

// The rows past `options.max_age` on `options.now`, `options.batch_rows` at a time: one pass of
// JournalPrune, and the start-up maintenance's trim.
[[nodiscard]] std::expected<std::int64_t, models::ModelError> prune_journal(
    models::QueryManager& queries, const JournalPruneOptions& options = {}, std::stop_token stop = {});

// The database log truncated if that can go now (DbPool::try_truncate_log, which waits for no
// reader and holds no write meanwhile): true once done, false when a reader holds an older part
// of the log and it must be tried again later. A log left at its size costs disk, not data: a
// failure is a warning line and counts as done.
bool truncate_log(models::QueryManager& queries);

// prune_journal, then truncate_log once: a trim of a journal that passed its hour while no copy
// ran deletes enough to grow the log (201 MB for 285,000 rows), as does a run killed before it
// truncated its own, and no later passive checkpoint gives that disk back. Gives the rows it
// deleted; a truncation that could not go is left to the caller (JournalPrune tries again).
[[nodiscard]] std::expected<std::int64_t, models::ModelError> trim_journal(
    models::QueryManager& queries, const JournalPruneOptions& options = {}, std::stop_token stop = {});

// A pass every `interval` on a thread of its own, the first one an interval after it starts, or
// at once as the start-up's trim with `trim_at_start` (the copy answers meanwhile), whose
// truncation of the log, when a reader holds it back, is tried again every `truncate_retry`
// until it goes. A failed pass is logged at error level and the next one tries again. Dropping it asks the thread to
// stop, between two batches at the latest, and joins it.
class JournalPrune {
 public:
  JournalPrune(models::QueryManager queries, JournalPruneOptions options = {});
  JournalPrune(const JournalPrune&) = delete;
  JournalPrune& operator=(const JournalPrune&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace quib::lifecycle
