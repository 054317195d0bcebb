// The change journal's size under a steady load while the running prune keeps its age: a write
// of `rate` journalled changes a second (updates of the same 100 workspaces, so only the journal
// grows), pruned as the program prunes but with the hour shortened to `age` seconds and the
// minute to `age`/60. Prints every 10 s the journal's rows, the database's pages in use and the
// size of db.sqlite and its WAL, and the longest write of the load in those 10 s (a write waits
// for a prune batch that holds the writer); the figures level off once the first rows pass their
// age. Then, the schedule stopped, it times batches of the program's size taken one by one from
// the journal left (each its own write transaction, as a pass runs them): how long one holds the
// writer.
//
//   ./build/bench/quib_journal_prune_bench [rate=4700] [age_s=60] [run_s=300]
//
// 4,700 changes a second for 60 s is the journal of an hour at about 280,000 changes an hour.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quib/changes/journal.hpp"
#include "quib/lifecycle/journal_prune.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = quib::models;
using namespace std::chrono;

std::int64_t scalar(models::QueryManager& qm, const char* sql) {
  auto connection = qm.read_pool().get();
  auto statement = connection->get().prepare(sql);
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->row().int64(0);
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ignored;
  const auto size = fs::file_size(file, ignored);
  return ignored ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 4700;
  const int age_s = argc > 2 ? std::atoi(argv[2]) : 60;
  const int run_s = argc > 3 ? std::atoi(argv[3]) : 300;
  const fs::path dir = fs::temp_directory_path() / ("quib_journal_prune_bench_" + std::to_string(std::random_device{}()));
  auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
  if (!databases) {
    std::fprintf(stderr, "%s\n", databases.error().message().c_str());
    return 1;
  }
  models::QueryManager& qm = databases->query_manager;
  // Nothing reads the change channel here: it is drained on the writer's side.
  auto channel = databases->change_rx;

  std::vector<models::Workspace> workspaces(100);
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    workspaces[i].id = "wk_bench" + std::to_string(i);
    workspaces[i].name = "Workspace " + std::to_string(i);
    workspaces[i].description = std::string(300, 'd');
  }

  quib::lifecycle::JournalPruneOptions options;
  options.max_age = seconds(age_s);
  options.interval = milliseconds(age_s * 1000 / 60);
  std::optional<quib::lifecycle::JournalPrune> prune(std::in_place, qm, options);

  std::printf("rate %d/s, age %d s, pass every %lld ms\n", rate, age_s,
              static_cast<long long>(options.interval.count()));
  std::printf("%6s %10s %10s %12s %12s %14s\n", "t (s)", "rows", "pages", "db.sqlite", "db-wal", "longest write");
  const auto start = steady_clock::now();
  constexpr int kTicks = 10;  // transactions a second
  std::int64_t written = 0;
  duration<double, std::milli> longest{0};
  for (int tick = 0; tick < run_s * kTicks; ++tick) {
    const int count = rate / kTicks;
    const auto write_start = steady_clock::now();
    auto done = qm.with_tx([&](models::ClientDb& db) -> std::expected<int, models::ModelError> {
      for (int i = 0; i < count; ++i) {
        auto& ws = workspaces[static_cast<std::size_t>(written + i) % workspaces.size()];
        ws.description[0] = static_cast<char>('a' + (written + i) % 26);
        if (auto stored = db.upsert(ws, models::UpdateSourceBackground{}); !stored) {
          return std::unexpected(std::move(stored.error()));
        }
      }
      return count;
    });
    if (!done) {
      std::fprintf(stderr, "write failed: %s\n", done.error().message().c_str());
      return 1;
    }
    longest = std::max(longest, duration<double, std::milli>(steady_clock::now() - write_start));
    written += count;
    (void)channel->drain();
    if ((tick + 1) % (10 * kTicks) == 0) {
      std::printf("%6d %10lld %10lld %12ju %12ju %11.1f ms\n", (tick + 1) / kTicks,
                  static_cast<long long>(scalar(qm, "SELECT COUNT(*) FROM model_changes")),
                  static_cast<long long>(scalar(qm, "SELECT page_count - freelist_count FROM pragma_page_count, pragma_freelist_count")),
                  size_of(dir / "db.sqlite"), size_of(dir / "db.sqlite-wal"), longest.count());
      std::fflush(stdout);
      longest = {};
    }
    std::this_thread::sleep_until(start + milliseconds(100) * (tick + 1));
  }

  // What one batch holds the writer for: the journal left, every row past its age now.
  prune.reset();
  const auto before = quib::changes::boot_clock_now() + seconds(1);
  std::vector<double> batches;
  while (true) {
    const auto batch_start = steady_clock::now();
    auto pruned = qm.with_tx([&](models::ClientDb& db) {
      return models::prune_model_changes_before(db, before, options.batch_rows);
    });
    if (!pruned) {
      std::fprintf(stderr, "prune failed: %s\n", pruned.error().message().c_str());
      return 1;
    }
    if (*pruned < options.batch_rows) break;
    batches.push_back(duration<double, std::milli>(steady_clock::now() - batch_start).count());
  }
  if (!batches.empty()) {
    std::ranges::sort(batches);
    std::printf("%zu batches of %lld rows: median %.1f ms, 90th %.1f ms, longest %.1f ms\n", batches.size(),
                static_cast<long long>(options.batch_rows), batches[batches.size() / 2],
                batches[batches.size() * 9 / 10], batches.back());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
