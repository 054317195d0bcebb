// The table layer against raw SQLite on a real, migrated db.sqlite (WAL, synchronous NORMAL):
// 10,000 HTTP requests upserted in one transaction through DbContext and listed back whole, next to
// the same rows (every column the upsert writes, their values worked out beforehand) written by one
// reused prepared INSERT and read by one SELECT. The goal: the table layer within 2x of raw
// SQLite; BM_PairedRatios gives the ratios.
//
//   ./build/bench/quib_db_bench [--benchmark_filter=Paired]
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quib/database/sqlite.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/init.hpp"
#include "quib/models/log.hpp"
#include "quib/models/migrate.hpp"
#include "quib/models/row.hpp"
#include "quib/models/table_binding.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = quib::models;
namespace database = quib::database;

constexpr int kRows = 10'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_bench: %s\n", what.c_str());
  std::abort();
}

void check(const std::expected<void, database::Error>& done) {
  if (!done) die(done.error().text);
}

// A migrated pair of files in a temporary directory, removed at the end.
class Fixture {
 public:
  Fixture() {
    for (spdlog::logger* logger :
         {&models::log(), &models::migrate_log(), &models::blob_manager_log()}) {
      logger->set_level(spdlog::level::off);
    }
    dir_ = fs::temp_directory_path() / ("quib_db_bench_" + std::to_string(std::random_device{}()));
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    if (!databases) die(databases.error().message());
    databases_.emplace(std::move(*databases));
    auto write = databases_->query_manager.write_pool().get();
    if (!write) die(write.error().text);
    write_.emplace(std::move(*write));
    check(write_->get().execute(
        "INSERT INTO workspaces (id, name, description) VALUES ('wk_bench', 'Bench', '')"));
  }
  ~Fixture() {
    write_.reset();
    databases_.reset();
    fs::remove_all(dir_);
  }

  database::Connection& writer() { return write_->get(); }
  models::QueryManager& queries() { return databases_->query_manager; }
  void clear() { check(writer().execute("DELETE FROM http_requests")); }

 private:
  fs::path dir_;
  std::optional<models::Databases> databases_;
  std::optional<database::PooledConnection> write_;
};

// Distinct ids up front so that id generation is not part of either side.
std::vector<models::HttpRequest> make_requests() {
  std::vector<models::HttpRequest> requests(kRows);
  for (int i = 0; i < kRows; ++i) {
    models::HttpRequest& request = requests[i];
    request.id = "rq_bench" + std::to_string(100000 + i);
    request.workspace_id = "wk_bench";
    request.name = "Request " + std::to_string(i);
    request.url = "https://api.example.com/items/" + std::to_string(i);
    request.method = i % 2 ? "POST" : "GET";
    request.sort_priority = i;
  }
  return requests;
}

[[gnu::noinline]] void upsert_all(database::Connection& db, const std::vector<models::HttpRequest>& requests) {
  auto transaction = database::Transaction::begin(db);
  if (!transaction) die(transaction.error().text);
  models::DbWriteContext context(*transaction);
  const models::UpdateSource source = models::UpdateSourceBackground{};
  for (const auto& request : requests) {
    auto stored = context.upsert(request, source);
    if (!stored) die(stored.error().message());
    benchmark::DoNotOptimize(stored);
  }
  check(transaction->commit());
}

// The same rows as raw SQLite sees them: every column the upsert writes, as column values
// worked out before the clock starts, so the raw side pays only for binding and inserting.
struct RawRows {
  std::string insert;
  std::vector<std::vector<database::Value>> rows;  // the id first
};

RawRows make_raw_rows(const std::vector<models::HttpRequest>& requests) {
  const models::RecordKind& kind = models::record_kind<models::HttpRequest>();
  RawRows raw;
  std::string names = "id";
  std::string marks = "?";
  const models::ColumnValues columns = models::insert_values(requests.front()).value();
  for (const auto& [name, value] : columns) {
    if (!kind.writes(name)) continue;
    names += ", " + name;
    marks += ", ?";
  }
  raw.insert = "INSERT INTO http_requests (" + names + ") VALUES (" + marks + ")";
  for (const auto& request : requests) {
    std::vector<database::Value> row{request.id};
    models::ColumnValues values = models::insert_values(request).value();
    for (auto& [name, value] : values) {
      if (kind.writes(name)) row.push_back(std::move(value));
    }
    raw.rows.push_back(std::move(row));
  }
  return raw;
}

[[gnu::noinline]] void raw_insert_all(database::Connection& db, const RawRows& raw) {
  check(db.execute("BEGIN IMMEDIATE"));
  auto insert = db.prepare(raw.insert);
  if (!insert) die(insert.error().text);
  for (const auto& row : raw.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      check(insert->bind_unowned(static_cast<int>(i) + 1, row[i]));
    }
    auto stepped = insert->step();
    if (!stepped) die(stepped.error().text);
    insert->reset();
  }
  check(db.execute("COMMIT"));
}

void BM_DbContextUpsert(benchmark::State& state) {
  Fixture fixture;
  const auto requests = make_requests();
  for (auto _ : state) {
    upsert_all(fixture.writer(), requests);
    state.PauseTiming();
    fixture.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawSqliteInsert(benchmark::State& state) {
  Fixture fixture;
  const RawRows raw = make_raw_rows(make_requests());
  for (auto _ : state) {
    raw_insert_all(fixture.writer(), raw);
    state.PauseTiming();
    fixture.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void list_all(models::DbContext& context) {
  auto listed = context.find_all<models::HttpRequest>();
  if (!listed) die(listed.error().message());
  if (listed->size() != kRows) die("listed " + std::to_string(listed->size()) + " rows");
  benchmark::DoNotOptimize(listed);
}

// The raw side reads every column of every row as the table layer does, into plain values.
void raw_select_all(database::Connection& db) {
  auto select = db.prepare("SELECT * FROM http_requests ORDER BY created_at DESC");
  if (!select) die(select.error().text);
  std::vector<std::vector<database::Value>> rows;
  while (true) {
    auto stepped = select->step();
    if (!stepped) die(stepped.error().text);
    if (!*stepped) break;
    const database::Row row = select->row();
    std::vector<database::Value> values;
    values.reserve(row.column_count());
    for (int i = 0; i < row.column_count(); ++i) values.push_back(row.value(i));
    rows.push_back(std::move(values));
  }
  if (rows.size() != kRows) die("selected the wrong rows");
  benchmark::DoNotOptimize(rows);
}

void BM_DbContextList(benchmark::State& state) {
  Fixture fixture;
  upsert_all(fixture.writer(), make_requests());
  auto context = fixture.queries().connect();
  if (!context) die(context.error().message());
  for (auto _ : state) list_all(context->db());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawSqliteSelect(benchmark::State& state) {
  Fixture fixture;
  upsert_all(fixture.writer(), make_requests());
  auto connection = fixture.queries().read_pool().get();
  if (!connection) die(connection.error().text);
  for (auto _ : state) raw_select_all(connection->get());
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Both sides in turn within each iteration, so that a machine whose speed drifts (a shared
// host) slows both alike; the ratios are the figures to read. Each iteration writes the rows
// with both sides (which goes first alternates) and reads them back with both.
void BM_PairedRatios(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture fixture;
  const auto requests = make_requests();
  const RawRows raw = make_raw_rows(requests);
  auto reader = fixture.queries().connect();
  if (!reader) die(reader.error().message());
  auto raw_reader = fixture.queries().read_pool().get();
  if (!raw_reader) die(raw_reader.error().text);
  double upsert = 0, insert = 0, list = 0, select = 0;
  const auto timed = [](auto&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  bool ours_first = true;
  for (auto _ : state) {
    const auto write_ours = [&] {
      upsert += timed([&] { upsert_all(fixture.writer(), requests); });
      list += timed([&] { list_all(reader->db()); });
      fixture.clear();
    };
    const auto write_raw = [&] {
      insert += timed([&] { raw_insert_all(fixture.writer(), raw); });
      select += timed([&] { raw_select_all(raw_reader->get()); });
      fixture.clear();
    };
    if (ours_first) {
      write_ours();
      write_raw();
    } else {
      write_raw();
      write_ours();
    }
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upsert_ms"] = upsert / n;
  state.counters["raw_insert_ms"] = insert / n;
  state.counters["upsert_ratio"] = upsert / insert;
  state.counters["list_ms"] = list / n;
  state.counters["raw_select_ms"] = select / n;
  state.counters["list_ratio"] = list / select;
  state.counters["both_ratio"] = (upsert + list) / (insert + select);
}

BENCHMARK(BM_DbContextUpsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbContextList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSqliteSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRatios)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
