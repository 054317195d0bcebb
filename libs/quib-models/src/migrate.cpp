// The two migration runners. Their bookkeeping tables, statements and log lines keep the forms
// that databases written by earlier releases already hold, so both must stay as they are.
#include "quib/models/migrate.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "quib/codec/utf8.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/database/transaction.hpp"
#include "quib/digest/digest.hpp"
#include "quib/models/ids.hpp"
#include "quib/log/log.hpp"

namespace quib::models {
namespace {

// Executed at the start of each run, hence IF NOT EXISTS. BIGINT gives the version column integer
// affinity in SQLite, so a version bound as text is stored and compared as a number when it looks
// like one: "0012" and "12" are the same version here.
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _sqlx_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP default CURRENT_TIMESTAMP NOT NULL,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

// The version is TEXT here, unlike in the main table, so it is compared character by character:
// "001" and "1" are two different versions.
constexpr std::string_view kCreateBlobMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _blob_migrations (\n"
    "    version TEXT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    applied_at DATETIME DEFAULT CURRENT_TIMESTAMP NOT NULL\n"
    ")";

std::shared_ptr<spdlog::logger> clone_default(const std::string& name) {
  return quib::log::logger(name);
}

ModelError sql_error(const database::Error& error) { return ModelError::sql_error(error.text); }

// The set through is_migration_file, in name order; stable so equal names keep their order.
std::vector<const MigrationFile*> runnable(std::span<const MigrationFile> files) {
  // The result points into the caller's span, so the files must outlive it. Names are compared as
  // text, not as numbers: "10_b.sql" sorts before "9_a.sql", so version prefixes must have equal
  // width to run in numeric order.
  std::vector<const MigrationFile*> out;
  for (const MigrationFile& file : files) {
    if (is_migration_file(file)) out.push_back(&file);
  }
  std::ranges::stable_sort(out, {}, &MigrationFile::name);
  return out;
}

// Whether `table` has a row with this version; an error for anything but "no row".
std::expected<bool, database::Error> is_recorded(database::Connection& db, std::string_view table,
                                                 std::string_view version) {
  // A table name cannot be a bound parameter in SQL, so it is joined into the text. Pass only
  // fixed names from this source, as both callers do; the version is bound.
  auto check = db.prepare("SELECT 1 FROM " + std::string(table) + " WHERE version = ?");
  if (!check) return std::unexpected(check.error());
  if (auto bound = check->bind(1, std::string(version)); !bound) {
    return std::unexpected(bound.error());
  }
  // The query selects a constant, so only the presence of a row matters: step gives true for a
  // row, false for none, or the error.
  return check->step();
}

std::expected<void, database::Error> record_migration(database::Connection& db,
                                                      std::string_view version,
                                                      std::string_view description,
                                                      std::int64_t execution_time,
                                                      const std::string& checksum) {
  auto insert = db.prepare(
      "INSERT INTO _sqlx_migrations (version, description, execution_time, checksum, success) "
      "VALUES (?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  // The order must follow the column list of the INSERT above, not that of the table. installed_on
  // is left out and takes its default, and the closing 1 is the success flag: a row is written
  // only after the migration's SQL has run.
  const database::Value values[] = {std::string(version), std::string(description),
                                    execution_time, checksum, std::int64_t{1}};
  // SQL parameters count from 1 and the array from 0. The bound 5 must change together with the
  // array and the placeholders.
  for (int i = 0; i < 5; ++i) {
    if (auto bound = insert->bind(i + 1, values[i]); !bound) return std::unexpected(bound.error());
  }
  if (auto stepped = insert->step(); !stepped) return std::unexpected(stepped.error());
  return {};
}

std::expected<void, database::Error> record_blob_migration(database::Connection& db,
                                                           std::string_view version,
                                                           std::string_view name) {
  auto insert = db.prepare("INSERT INTO _blob_migrations (version, description) VALUES (?, ?)");
  if (!insert) return std::unexpected(insert.error());
  // The whole file name goes in as the description, where the main table stores only the part
  // between the first underscore and the extension.
  for (auto [index, value] : {std::pair{1, version}, std::pair{2, name}}) {
    if (auto bound = insert->bind(index, std::string(value)); !bound) {
      return std::unexpected(bound.error());
    }
  }
  if (auto stepped = insert->step(); !stepped) return std::unexpected(stepped.error());
  return {};
}

// Lets the caller count only migrations that ran; Skipped is a success too.
enum class Outcome { Skipped, Applied };

// Steps 3 to 5 of one main migration, inside its open transaction. An unexpected ModelError is
// a defect of the set; a database::Error is turned into the "<file> failed with" text.
using StepResult = std::expected<Outcome, std::variant<ModelError, database::Error>>;

// Parses the name, looks the version up, runs the SQL and writes the row, in that order. It
// neither commits nor rolls back: run_migrations owns the transaction and decides by the result.
// The start time comes from the caller, so the recorded duration also covers the lookup and the
// checks made here.
StepResult migrate_one(database::Connection& db, const MigrationFile& file,
                       std::chrono::steady_clock::time_point start) {
  constexpr std::string_view kExtension = ".sql";
  const std::string_view name = file.name;
  const std::size_t underscore = name.find('_');
  if (!name.ends_with(kExtension) || underscore == std::string_view::npos) {
    return std::unexpected(ModelError::migration_error("Failed to parse migration filename"));
  }
  const std::string_view version = name.substr(0, underscore);
  // For "20240102_add_index.sql" the underscore is at 8 and the size is 22, so the version is
  // "20240102" and the description has 22 - 4 - 8 - 1 = 9 characters, "add_index". The extension
  // holds no underscore, so the one found lies before it and the length cannot drop below zero.
  const std::string_view description =
      name.substr(underscore + 1, name.size() - kExtension.size() - underscore - 1);

  auto recorded = is_recorded(db, "_sqlx_migrations", version);
  if (!recorded) return std::unexpected(recorded.error());
  // The version alone decides. The stored checksum is not compared, so editing a file whose
  // version is recorded neither runs it again nor raises an error.
  if (*recorded) {
    migrate_log().debug("Skipping already run migration {}", description);
    return Outcome::Skipped;
  }

  // Checked after the lookup, so the content of an already recorded migration is not examined.
  if (!codec::is_utf8(file.bytes)) {
    return std::unexpected(ModelError::migration_error("Failed to read migration file"));
  }
  migrate_log().info("Applying migration {}", description);
  if (auto ran = db.execute(file.bytes); !ran) return std::unexpected(ran.error());
  // Read before the row is inserted, because the row stores it: execution_time is in nanoseconds
  // and leaves out the insert and the commit.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  if (auto row = record_migration(db, version, description, elapsed.count(),
                                  migration_checksum(file.bytes));
      !row) {
    return std::unexpected(row.error());
  }
  return Outcome::Applied;
}

}  // namespace

// The static keeps a shared owner of the logger, so the returned reference stays valid between
// calls, and the lookup by name happens once.
spdlog::logger& migrate_log() {
  static const std::shared_ptr<spdlog::logger> logger = clone_default("quib_models::migrate");
  return *logger;
}

spdlog::logger& blob_manager_log() {
  static const std::shared_ptr<spdlog::logger> logger = clone_default("quib_models::blob_manager");
  return *logger;
}

// Looks only at the part after the last slash and is case-sensitive: "a/001_init.sql" passes,
// while "a/.sql", "001_init.sql.bak" and "001_init.SQL" do not. The underscore is not tested here,
// so a file such as "init.sql" passes and is left to each runner to deal with.
bool is_migration_file(const MigrationFile& file) {
  std::string_view name = file.name;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // A name whose only dot leads it (".sql") is hidden, not an extension.
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "sql";
}

std::string migration_checksum(std::string_view bytes) {
  // The stored form: "0x" and upper-case digits.
  std::string out = "0x" + digest::hex_digest(bytes, digest::Algorithm::sha384);
  // Starts after the two prefix characters so that the "x" stays lower case; the result is 2 + 96
  // = 98 characters. The lambda takes unsigned char because toupper is undefined for negative
  // values.
  std::ranges::transform(out.begin() + 2, out.end(), out.begin() + 2,
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Stops at the first failure. Migrations committed before it stay in place, and the next run skips
// them by their rows and resumes at the one that failed.
std::expected<void, ModelError> run_migrations(database::Connection& db,
                                               std::span<const MigrationFile> files) {
  migrate_log().info("Running database migrations");
  if (auto created = db.execute(kCreateMigrationsTable); !created) {
    return std::unexpected(sql_error(created.error()));
  }

  std::size_t total = 0;
  std::size_t applied = 0;
  for (const MigrationFile* file : runnable(files)) {
    ++total;
    // One transaction per migration: its statements and its bookkeeping row land together or
    // not at all, whatever stops the program between them.
    auto transaction = database::Transaction::begin(db);
    if (!transaction) return std::unexpected(sql_error(transaction.error()));
    // Taken once the transaction is open, so time spent in begin is not counted as the
    // migration's.
    const auto start = std::chrono::steady_clock::now();
    StepResult step = migrate_one(db, *file, start);
    if (!step) {
      // A ModelError already says what is wrong with the set and passes unchanged; a database
      // error gains the file name, since its own text does not say which migration raised it.
      ModelError failure = std::holds_alternative<ModelError>(step.error())
                               ? std::get<ModelError>(step.error())
                               : ModelError::migration_error(
                                     std::string(file->name) + " failed with " +
                                     sql_error(std::get<database::Error>(step.error())).message());
      // If the rollback itself fails, its error is returned in place of the migration's.
      if (auto rolled_back = transaction->rollback(); !rolled_back) {
        return std::unexpected(sql_error(rolled_back.error()));
      }
      return std::unexpected(std::move(failure));
    }
    // Reached for skipped migrations as well, whose transaction wrote nothing.
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(sql_error(committed.error()));
    }
    // Counted after the commit, so the figure covers only migrations that are stored.
    if (*step == Outcome::Applied) ++applied;
  }

  // The total includes the skipped ones: 12 files of which 10 were recorded log "Ran 2/12
  // migrations".
  if (applied > 0) {
    migrate_log().info("Ran {}/{} migrations", applied, total);
  } else {
    migrate_log().info("No migrations to run out of {}", total);
  }
  return {};
}

std::expected<void, ModelError> run_migrations(database::Connection& db) {
  return run_migrations(db, main_migration_files());
}

// Follows the main runner with some differences: the lookup comes before the transaction, so a
// skipped file opens none; no duration or checksum is kept; and errors are returned without the
// file name.
std::expected<void, ModelError> run_blob_migrations(database::Connection& db,
                                                    std::span<const MigrationFile> files) {
  blob_manager_log().info("Running blob database migrations");
  if (auto created = db.execute(kCreateBlobMigrationsTable); !created) {
    return std::unexpected(sql_error(created.error()));
  }

  std::size_t applied = 0;
  for (const MigrationFile* file : runnable(files)) {
    const std::string_view name = file->name;
    // With no underscore, find gives npos and the whole name becomes the version: "001_init.sql"
    // yields "001", "init.sql" yields "init.sql". The main runner refuses such a name instead.
    const std::string_view version = name.substr(0, name.find('_'));

    auto recorded = is_recorded(db, "_blob_migrations", version);
    if (!recorded) return std::unexpected(sql_error(recorded.error()));
    if (*recorded) {
      blob_manager_log().debug("Skipping already applied blob migration: {}", name);
      continue;
    }

    if (!codec::is_utf8(file->bytes)) {
      return std::unexpected(ModelError::migration_error("Failed to read blob migration file"));
    }
    blob_manager_log().info("Applying blob migration: {}", name);
    // The migration and its bookkeeping row in one transaction: a stop between the two would
    // leave the tables created but unrecorded, and every later start would fail creating them.
    auto transaction = database::Transaction::begin(db);
    if (!transaction) return std::unexpected(sql_error(transaction.error()));
    if (auto ran = db.execute(file->bytes); !ran) return std::unexpected(sql_error(ran.error()));
    if (auto row = record_blob_migration(db, version, name); !row) {
      return std::unexpected(sql_error(row.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(sql_error(committed.error()));
    }
    ++applied;
  }

  if (applied > 0) {
    blob_manager_log().info("Ran {} blob migration(s)", applied);
  } else {
    blob_manager_log().info("No blob migrations to run");
  }
  return {};
}

std::expected<void, ModelError> run_blob_migrations(database::Connection& db) {
  return run_blob_migrations(db, blob_migration_files());
}

// SQLite keeps such functions per connection, so this must run on each connection before it
// executes SQL that calls them.
std::expected<void, ModelError> register_sql_functions(database::Connection& db) {
  using database::Value;
  // Not deterministic: every call must draw a new id.
  auto registered = db.create_function("generate_model_id", 0, [](std::span<const Value>) {
    return Value(generate_model_id());
  });
  // The second function is registered only if the first succeeded, so one check below reports
  // whichever failed.
  if (registered) {
    registered = db.create_function(
        "generate_prefixed_model_id", 1, [](std::span<const Value> args) -> Value {
          // Indexing is within bounds because the function is registered with exactly one
          // argument, and SQLite rejects calls with another count. A prefix that is not text gives
          // a default Value, not an error.
          const auto* prefix = std::get_if<std::string>(&args[0]);
          if (prefix == nullptr) return {};
          return generate_prefixed_model_id(*prefix);
        });
  }
  if (!registered) return std::unexpected(sql_error(registered.error()));
  return {};
}

}  // namespace quib::models
