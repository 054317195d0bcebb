// Directory sync at workspace scale: a workspace of 5,000 HTTP requests (headers, parameters,
// a JSON body, multi-line descriptions) in a real, migrated db.sqlite is calculated against an
// empty directory and applied (5,001 files written through temporary files and renamed, one
// write transaction with their sync states), then calculated again with nothing changed (every
// file read, hashed and parsed back). Each round uses a new directory; min and median of the
// rounds are printed.
//
//   ./build/bench/quib_sync_bench [rounds]
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quib/models/init.hpp"
#include "quib/sync/sync_ops.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = quib::models;
namespace sync = quib::sync;
using Clock = std::chrono::steady_clock;

// The seeded workspace is a record too, so a first calculation must yield kRequests + 1
// operations.
constexpr int kRequests = 5'000;
constexpr std::string_view kWorkspace = "wk_Benchmark01";

// Exits through std::exit, which does not unwind main: the final remove_all is skipped and the
// directory under /tmp stays.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes the workspace and its requests inside one with_tx call, the workspace first as each
// request carries its id. The first upsert that fails ends the loop and its error becomes the
// result checked below.
void seed(models::QueryManager& qm) {
  auto done = qm.with_tx([&](models::ClientDb& db) -> std::expected<void, models::ModelError> {
    models::Workspace workspace;
    workspace.id = std::string(kWorkspace);
    workspace.name = "Benchmark";
    if (auto w = db.upsert(workspace, models::UpdateSourceImport{}); !w) return std::unexpected(w.error());
    for (int i = 0; i < kRequests; ++i) {
      models::HttpRequest r;
      r.id = "rq_bench" + std::to_string(i);
      r.workspace_id = workspace.id;
      r.name = "Request " + std::to_string(i);
      // Multiples of 3 become POST: 0, 3, 6 and so on, 1,667 of the 5,000.
      r.method = i % 3 ? "GET" : "POST";
      r.url = "https://api.example.com/v1/items/" + std::to_string(i) + "?verbose=true";
      r.description = "Fetches item " + std::to_string(i) + ".\nSee the API notes.\n";
      r.headers = {{true, "Accept", "application/json", std::nullopt},
                   {true, "Authorization", "Bearer ${[ token ]}", std::nullopt}};
      r.url_parameters = {{true, "page", std::to_string(i % 10), std::nullopt}};
      r.body = {{"text", "{\n  \"id\": " + std::to_string(i) + ",\n  \"name\": \"item\"\n}"}};
      r.body_type = "application/json";
      r.sort_priority = i * 1000.0;
      r.created_at = r.updated_at = quib::codec::DateTime{2024, 5, 1, 12, 0, 0, 0};
      if (auto s = db.upsert(r, models::UpdateSourceImport{}); !s) return std::unexpected(s.error());
    }
    return {};
  });
  if (!done) die(done.error().message());
}

// Takes its vector by value, so sorting leaves the caller's in round order, which the calculate +
// apply sums rely on. Needs at least one value; with an even number it gives the upper of the
// middle two (index 2 of 4).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number; the floor of 1 keeps the vectors non-empty for median
  // and min_element.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  spdlog::set_level(spdlog::level::warn);
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's.
  char pattern[] = "/tmp/quib-sync-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path root = pattern;
  auto dbs = models::init(root / "db.sqlite", root / "blobs.sqlite");
  if (!dbs) die(dbs.error().message());
  seed(dbs->query_manager);
  // Empties the change channel of what seeding queued, before any clock starts.
  dbs->change_rx->drain();

  std::vector<double> calc, apply, recalc;
  for (int round = 0; round < rounds; ++round) {
    // The database is shared by the rounds and only the directory is new, so each round has every
    // file to write again.
    const fs::path dir = root / ("sync" + std::to_string(round));
    fs::create_directories(dir);

    // The calculate time includes opening the reader connection; the recalculation reuses it and
    // has no such cost.
    auto start = Clock::now();
    auto reader = dbs->query_manager.connect();
    if (!reader) die(reader.error().message());
    auto ops = sync::calculate_sync_ops(*reader, kWorkspace, dir);
    if (!ops) die(ops.error().message());
    if (ops->size() != kRequests + 1) die("expected one operation per record");
    calc.push_back(ms_since(start));

    start = Clock::now();
    auto applied = sync::apply_sync(dbs->query_manager, dbs->blob_manager, root / "responses",
                                    kWorkspace, dir, *ops);
    if (!applied) die(applied.error().message());
    // Recorded before the drain, which stays outside the apply time.
    apply.push_back(ms_since(start));
    dbs->change_rx->drain();

    start = Clock::now();
    auto again = sync::calculate_sync_ops(*reader, kWorkspace, dir);
    if (!again) die(again.error().message());
    // A non-empty result would mean the time was not that of an unchanged workspace, so the run
    // ends.
    if (!again->empty()) die("recalculation found work");
    recalc.push_back(ms_since(start));
    std::printf("round %d: calculate %.1f ms, apply %.1f ms, recalculate %.1f ms\n", round,
                calc.back(), apply.back(), recalc.back());
  }
  std::printf("\n%d requests, %d rounds (min / median):\n", kRequests, rounds);
  std::printf("  calculate to an empty directory  %8.1f / %8.1f ms\n",
              *std::min_element(calc.begin(), calc.end()), median(calc));
  std::printf("  apply (files and transaction)    %8.1f / %8.1f ms\n",
              *std::min_element(apply.begin(), apply.end()), median(apply));
  // Summed round by round before taking the minimum: calculate 10 and 20 with apply 30 and 15 give
  // 40 and 35, so 35, where adding the two separate minima would give 25, a time no round had.
  std::vector<double> first;
  for (std::size_t i = 0; i < calc.size(); ++i) first.push_back(calc[i] + apply[i]);
  std::printf("  calculate + apply                %8.1f / %8.1f ms\n",
              *std::min_element(first.begin(), first.end()), median(first));
  std::printf("  recalculate, nothing changed     %8.1f / %8.1f ms\n",
              *std::min_element(recalc.begin(), recalc.end()), median(recalc));
  fs::remove_all(root);
  return 0;
}
