// Import at collection scale: an importer reply of 5,000 HTTP requests in 200 folders (nested
// two deep, each request with headers, a JSON body and a template reference to another request)
// and a base environment is planned into a new workspace and committed; then the same source is
// planned again into that workspace (the reconciliation: every record found by its key, hashed
// and compared with its local copy) and committed. Each round uses a fresh, migrated db.sqlite;
// min and median of the rounds are printed.
//
//   ./build/bench/quib_import_bench [rounds]
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quib/import/commit.hpp"
#include "quib/import/planner.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = quib::models;
namespace import = quib::import;
using Clock = std::chrono::steady_clock;

// Must stay above 20 for the tree to have a second level, since delivered() leaves the first 20
// folders at the top.
constexpr int kFolders = 200;
constexpr int kRequests = 5'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

// The double-based duration keeps fractions of a millisecond, and the steady clock is not moved by
// changes to the system time.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What an importer would deliver: its own ids, no workspace.
import::BatchUpsertResult delivered() {
  import::BatchUpsertResult resources;
  for (int f = 0; f < kFolders; ++f) {
    models::Folder folder;
    folder.id = "src_folder_" + std::to_string(f);
    folder.name = "Folder " + std::to_string(f);
    // Folder 47 goes under folder 7. The 180 nested folders spread evenly, 9 to each top folder,
    // and a parent always precedes its children in the list.
    if (f >= 20) folder.folder_id = "src_folder_" + std::to_string(f % 20);  // two levels
    resources.folders.push_back(std::move(folder));
  }
  for (int i = 0; i < kRequests; ++i) {
    models::HttpRequest r;
    r.id = "src_request_" + std::to_string(i);
    // Round robin: each folder, top-level ones included, gets 25 requests, so request 205 lands in
    // folder 5.
    r.folder_id = "src_folder_" + std::to_string(i % kFolders);
    r.name = "Request " + std::to_string(i);
    r.method = i % 3 ? "GET" : "POST";
    // Request 7 refers to request 3. The target is always earlier in the list, except that request
    // 0 names itself. The reference uses the importer's own id, so it must match the form given to
    // r.id.
    r.url = "https://api.example.com/v1/items/" + std::to_string(i) + "?token=${[ response.body.path(request='src_request_" +
            std::to_string(i / 2) + "', path='$.token') ]}";
    r.headers = {{true, "Accept", "application/json", std::nullopt},
                 {true, "Authorization", "Bearer ${[ token ]}", std::nullopt}};
    r.body = {{"text", "{\n  \"id\": " + std::to_string(i) + ",\n  \"name\": \"item\"\n}"}};
    r.body_type = "application/json";
    resources.http_requests.push_back(std::move(r));
  }
  models::Environment base;
  base.id = "src_env";
  base.name = "Globals";
  base.parent_model = "workspace";
  // This is the variable that the Authorization header of every request names in its template.
  base.variables = {{true, "token", "abc", std::nullopt}};
  resources.environments.push_back(std::move(base));
  return resources;
}

// Takes a copy, so sorting leaves the caller's vector in round order, which main needs when it
// pairs plan and commit times by index. The vector must not be empty; with an even count the upper
// middle value is returned, for example the third of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& v) {
  std::printf("  %-34s %8.1f / %8.1f ms\n", what, *std::min_element(v.begin(), v.end()), median(v));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max raises that, or a negative count, to 1. At
  // least one round is needed for report() to have a value to read.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  spdlog::set_level(spdlog::level::warn);
  const import::BatchUpsertResult source = delivered();
  const import::ImportOrigin origin{"/bench/collection.json", "collection.json"};
  std::vector<double> plan_new, commit_new, plan_again, commit_again;
  for (int round = 0; round < rounds; ++round) {
    // mkdtemp overwrites the X characters in place, so this is a writable array, set anew each
    // round.
    char pattern[] = "/tmp/quib-import-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
    const fs::path root = pattern;
    {
      // Lives in an inner block so that the databases are destroyed before remove_all deletes
      // their directory.
      auto dbs = models::init(root / "db.sqlite", root / "blobs.sqlite");
      if (!dbs) die(dbs.error().message());
      models::QueryManager& qm = dbs->query_manager;

      auto start = Clock::now();
      auto plan = import::plan_import(qm, "@quib/importer-bench", import::NewWorkspace{}, source, std::nullopt, origin);
      if (!plan) die(plan.error().message());
      plan_new.push_back(ms_since(start));
      start = Clock::now();
      auto written = import::commit_import(qm, std::move(*plan));
      if (!written) die(written.error().message());
      if (written->http_requests.size() != kRequests) die("not every request was written");
      commit_new.push_back(ms_since(start));
      // Runs after the commit time is stored and before the next clock start, so it counts towards
      // neither.
      dbs->change_rx->drain();

      // Targets the workspace just written, with the same source and origin as the first plan.
      const import::ExistingWorkspace into{written->workspaces.front().id, std::nullopt};
      start = Clock::now();
      auto again = import::plan_import(qm, "@quib/importer-bench", into, source, std::nullopt, origin);
      if (!again) die(again.error().message());
      plan_again.push_back(ms_since(start));
      // Untimed, and has to come before the commit below, which moves the plan away.
      for (const auto& item : again->items) {
        if (item.action != import::ImportPlanAction::Unchanged) die("a re-import found a change: " + item.name);
      }
      start = Clock::now();
      auto rewritten = import::commit_import(qm, std::move(*again));
      if (!rewritten) die(rewritten.error().message());
      commit_again.push_back(ms_since(start));
      dbs->change_rx->drain();
      std::printf("round %d: plan %.1f ms, commit %.1f ms; again: plan %.1f ms, commit %.1f ms\n", round,
                  plan_new.back(), commit_new.back(), plan_again.back(), commit_again.back());
    }
    fs::remove_all(root);
  }
  std::printf("\n%d requests in %d folders, %d rounds (min / median):\n", kRequests, kFolders, rounds);
  report("plan into a new workspace", plan_new);
  report("commit", commit_new);
  std::vector<double> first;
  // Adds the two times of the same round. With plans of 10 and 20 ms and commits of 30 and 15 ms
  // the sums are 40 and 35, so the minimum is 35, not the 25 that adding the separate minima would
  // give.
  for (std::size_t i = 0; i < plan_new.size(); ++i) first.push_back(plan_new[i] + commit_new[i]);
  report("import + commit", first);
  report("plan again (reconcile)", plan_again);
  report("commit again (nothing changed)", commit_again);
  return 0;
}
