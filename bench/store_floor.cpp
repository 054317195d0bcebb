// The store's own rate for a recorded stream's rows: SQLite alone writing the rows a running copy
// wrote for one connection (each event row and its journal row in `model_changes`, read from the
// copy's db.sqlite), again, into a fresh database made by the program's own migrations, with one
// prepared statement for each table, in transactions of the copy's runs, WAL, synchronous NORMAL,
// foreign keys on as on the copy's write connection, and no checkpoint inside the timing.
//
//   quib_store_floor SOURCE_DB CONNECTION_ID [ROUNDS] [RUN] [RUN_BYTES] [INTO]
//     ROUNDS (5) databases, each written whole; a transaction closes after RUN (256)
//     events or once their contents reach RUN_BYTES (8 MiB), as the copy's runs close.
//     INTO "fresh" (the default): each round's database is made new by the migrations. "copy":
//     each is a backup of SOURCE_DB itself, the rows the copy already holds beside them, and the
//     events go in again under fresh ids from the program's generator (as the copy's would), so
//     the writes meet the indexes a copy with that history has.
//   Prints the events a round wrote and each round's events per second, then the median.
#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/log.hpp"
#include "quib/models/migrate.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = quib::models;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_floor: %s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    die(sql + ": " + text);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    die(sql + ": " + sqlite3_errmsg(db));
  }
  return statement;
}

// A column's value as read, bound again as it was.
struct Value {
  int type = SQLITE_NULL;
  sqlite3_int64 integer = 0;
  std::string text;
};

Value read_value(sqlite3_stmt* statement, int column) {
  Value value;
  value.type = sqlite3_column_type(statement, column);
  if (value.type == SQLITE_INTEGER) value.integer = sqlite3_column_int64(statement, column);
  if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    value.text.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }
  return value;
}

void bind_value(sqlite3_stmt* statement, int index, const Value& value) {
  switch (value.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(statement, index, value.integer);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(statement, index, value.text.data(), static_cast<int>(value.text.size()), SQLITE_STATIC);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(statement, index, value.text.data(), static_cast<int>(value.text.size()), SQLITE_STATIC);
      break;
    default:
      sqlite3_bind_null(statement, index);
  }
}

void step_done(sqlite3* db, sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(db));
  sqlite3_reset(statement);
}

// One event as the copy stored it: its row, its journal row's five written columns, and the size
// of its content (what a run counts).
struct Recorded {
  std::vector<Value> event;
  std::vector<Value> journal;
  std::size_t content_bytes = 0;
};

// The copy's tables for one kind of connection.
struct Tables {
  std::string requests, connections, events, model;
};

struct Source {
  Tables tables;
  std::string workspace_id, request_id;
  std::vector<std::string> event_columns;
  int content_column = -1;
  std::vector<Recorded> recorded;
};

Source read_source(const fs::path& path, const std::string& connection_id) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("cannot open " + path.string());
  sqlite3_busy_timeout(db, 5000);
  Source source;
  for (const Tables& tables : {Tables{"grpc_requests", "grpc_connections", "grpc_events", "grpc_event"},
                               Tables{"websocket_requests", "websocket_connections", "websocket_events", "websocket_event"}}) {
    sqlite3_stmt* found = prepare(db, "SELECT workspace_id, request_id FROM " + tables.connections + " WHERE id = ?1");
    sqlite3_bind_text(found, 1, connection_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(found) == SQLITE_ROW) {
      source.tables = tables;
      source.workspace_id = reinterpret_cast<const char*>(sqlite3_column_text(found, 0));
      source.request_id = reinterpret_cast<const char*>(sqlite3_column_text(found, 1));
    }
    sqlite3_finalize(found);
  }
  if (source.tables.events.empty()) die("no connection " + connection_id);

  // The journal rows of the connection's events, by event id (an event is journalled once).
  std::map<std::string, std::vector<Value>> journal;
  sqlite3_stmt* changes = prepare(db,
                                  "SELECT model_id, model, model_id, change, update_source, payload FROM model_changes "
                                  "WHERE model = ?1 ORDER BY id");
  sqlite3_bind_text(changes, 1, source.tables.model.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(changes) == SQLITE_ROW) {
    std::vector<Value> row;
    for (int column = 1; column <= 5; ++column) row.push_back(read_value(changes, column));
    journal.try_emplace(reinterpret_cast<const char*>(sqlite3_column_text(changes, 0)), std::move(row));
  }
  sqlite3_finalize(changes);

  sqlite3_stmt* events = prepare(db, "SELECT * FROM " + source.tables.events +
                                         " WHERE connection_id = ?1 ORDER BY created_at, rowid");
  sqlite3_bind_text(events, 1, connection_id.c_str(), -1, SQLITE_TRANSIENT);
  const int columns = sqlite3_column_count(events);
  for (int column = 0; column < columns; ++column) {
    source.event_columns.emplace_back(sqlite3_column_name(events, column));
    const std::string& name = source.event_columns.back();
    if (name == "content" || name == "message") source.content_column = column;
  }
  while (sqlite3_step(events) == SQLITE_ROW) {
    Recorded recorded;
    for (int column = 0; column < columns; ++column) recorded.event.push_back(read_value(events, column));
    const auto it = journal.find(recorded.event[0].text);
    if (it == journal.end()) die("an event without its journal row: " + recorded.event[0].text);
    recorded.journal = std::move(it->second);
    recorded.content_bytes = recorded.event[static_cast<std::size_t>(source.content_column)].text.size();
    source.recorded.push_back(std::move(recorded));
  }
  sqlite3_finalize(events);
  sqlite3_close(db);
  if (source.recorded.empty()) die("the connection has no events");
  return source;
}

// A backup of the source, whole, as the round's database.
void back_up(const fs::path& source_path, const fs::path& into) {
  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  if (sqlite3_open_v2(source_path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_open(into.c_str(), &target) != SQLITE_OK) {
    die("cannot open the databases of a backup");
  }
  sqlite3_busy_timeout(source, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr) die(std::string("backup: ") + sqlite3_errmsg(target));
  const int stepped = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) die("backup: " + std::string(sqlite3_errstr(stepped)));
  sqlite3_close(source);
  sqlite3_close(target);
}

// One round: a fresh migrated database with the connection's parents copied from the source, or
// a backup of the source; then the timed writes. Events per second.
double round(const fs::path& source_path, const std::string& connection_id, const Source& source, std::size_t run,
             std::size_t run_bytes, bool into_copy) {
  const fs::path dir = fs::temp_directory_path() / ("quib_store_floor_" + std::to_string(std::random_device{}()));
  if (into_copy) {
    fs::create_directories(dir);
    back_up(source_path, dir / "db.sqlite");
  } else {
    auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
    if (!databases) die(databases.error().message());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "db.sqlite").c_str(), &db) != SQLITE_OK) die("cannot open the round's database");
  // As the copy's write connection has it; its checkpoints run on a thread of their own.
  exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
           "PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 0");
  if (!into_copy) {
    exec(db, "ATTACH DATABASE 'file:" + source_path.string() + "?mode=ro' AS source");
    const auto copy = [&](const std::string& table, const std::string& id) {
      exec(db, "INSERT OR IGNORE INTO main." + table + " SELECT * FROM source." + table + " WHERE id = '" + id + "'");
    };
    copy("workspaces", source.workspace_id);
    copy(source.tables.requests, source.request_id);
    copy(source.tables.connections, connection_id);
    exec(db, "DETACH DATABASE source");
  }
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  // In a backup the copy's rows are there already: each event goes in again under an id of its
  // own, made before the clock starts (the id is the row's first column, the journal row's second).
  std::vector<Value> fresh_ids;
  if (into_copy) {
    const std::string prefix = source.recorded.front().event[0].text.substr(0, 2);
    for (std::size_t i = 0; i < source.recorded.size(); ++i) {
      fresh_ids.push_back(Value{SQLITE_TEXT, 0, models::generate_prefixed_model_id(prefix)});
    }
  }

  std::string insert = "INSERT INTO " + source.tables.events + " (";
  std::string marks;
  for (std::size_t i = 0; i < source.event_columns.size(); ++i) {
    insert += (i ? ", \"" : "\"") + source.event_columns[i] + "\"";
    marks += i ? ", ?" : "?";
  }
  insert += ") VALUES (" + marks + ")";
  sqlite3_stmt* event = prepare(db, insert);
  sqlite3_stmt* journal =
      prepare(db, "INSERT INTO model_changes (model, model_id, change, update_source, payload) VALUES (?, ?, ?, ?, ?)");
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");

  const auto start = Clock::now();
  for (std::size_t i = 0; i < source.recorded.size();) {
    step_done(db, begin);
    std::size_t bytes = 0;
    for (std::size_t taken = 0; i < source.recorded.size() && taken < run && bytes < run_bytes; ++i, ++taken) {
      const Recorded& recorded = source.recorded[i];
      for (std::size_t c = 0; c < recorded.event.size(); ++c) {
        bind_value(event, static_cast<int>(c) + 1, into_copy && c == 0 ? fresh_ids[i] : recorded.event[c]);
      }
      step_done(db, event);
      for (std::size_t c = 0; c < recorded.journal.size(); ++c) {
        bind_value(journal, static_cast<int>(c) + 1, into_copy && c == 1 ? fresh_ids[i] : recorded.journal[c]);
      }
      step_done(db, journal);
      bytes += recorded.content_bytes;
    }
    step_done(db, commit);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  for (sqlite3_stmt* statement : {event, journal, begin, commit}) sqlite3_finalize(statement);
  sqlite3_close(db);
  fs::remove_all(dir);
  return static_cast<double>(source.recorded.size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: quib_store_floor SOURCE_DB CONNECTION_ID [ROUNDS] [RUN] [RUN_BYTES] [fresh|copy]");
  for (spdlog::logger* logger : {&models::log(), &models::migrate_log(), &models::blob_manager_log()}) {
    logger->set_level(spdlog::level::off);
  }
  const fs::path source_path = fs::absolute(argv[1]);
  const std::string connection_id = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::size_t run = argc > 4 ? std::stoul(argv[4]) : 256;
  const std::size_t run_bytes = argc > 5 ? std::stoul(argv[5]) : std::size_t{8} << 20;
  const std::string into = argc > 6 ? argv[6] : "fresh";
  if (into != "fresh" && into != "copy") die("INTO is fresh or copy, not " + into);
  const Source source = read_source(source_path, connection_id);
  std::vector<double> rates;
  for (int i = 0; i < rounds; ++i) {
    rates.push_back(round(source_path, connection_id, source, run, run_bytes, into == "copy"));
  }
  std::printf("%zu events of %s", source.recorded.size(), source.tables.events.c_str());
  for (const double rate : rates) std::printf(" %.0f", rate);
  std::ranges::sort(rates);
  std::printf("\nmedian %.0f events/s\n", rates[rates.size() / 2]);
  return 0;
}
