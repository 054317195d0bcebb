// Schema migrations of db.sqlite and blobs.sqlite: the SQL files compiled into the program and the
// two runners that apply the pending ones once, in file-name order, recording each in a
// bookkeeping table of the same file. The runners work on one connection that nothing else uses
// meanwhile; rolling a migration back or choosing which files to run is not their business.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quib/models/error.hpp"

namespace quib::database {
class Connection;
}
namespace spdlog {
class logger;
}

namespace quib::models {

// One file of a migration set.
struct MigrationFile {
  std::string_view name;   // "20231112180500_body_object.sql"
  std::string_view bytes;  // the file's exact bytes, CRLF line ends; not checked to be UTF-8
};

// The sets compiled from migrations/ and migrations-blobs/, sorted by name.
std::span<const MigrationFile> main_migration_files();
std::span<const MigrationFile> blob_migration_files();

// Only files whose extension is exactly "sql" take part.
bool is_migration_file(const MigrationFile& file);

// "0x" and the SHA-384 of `bytes` in 96 upper-case hex digits.
std::string migration_checksum(std::string_view bytes);

// Applies the pending files of `files` to db.sqlite, each in its own immediate transaction,
// bookkept in `_sqlx_migrations`. A failing file is rolled back whole and reported as
// MigrationError "<file> failed with SQL error: ..."; files committed before it stay applied.
[[nodiscard]] std::expected<void, ModelError> run_migrations(database::Connection& db,
                                                             std::span<const MigrationFile> files);
[[nodiscard]] std::expected<void, ModelError> run_migrations(database::Connection& db);

// Applies the pending files of `files` to blobs.sqlite, bookkept in `_blob_migrations`. No
// transaction: statements that ran before a failure stay, and no row is written.
[[nodiscard]] std::expected<void, ModelError> run_blob_migrations(
    database::Connection& db, std::span<const MigrationFile> files);
[[nodiscard]] std::expected<void, ModelError> run_blob_migrations(database::Connection& db);

// SQL functions the migrations' data steps need, registered on every connection of db.sqlite:
// generate_model_id() gives 10 symbols of the id alphabet and generate_prefixed_model_id(prefix)
// "<prefix>_" and 10 symbols, like their namesakes in ids.hpp; a NULL prefix gives NULL.
[[nodiscard]] std::expected<void, ModelError> register_sql_functions(database::Connection& db);

// Log targets "quib_models::migrate" (main set) and "quib_models::blob_manager" (blob set),
// writing to the default logger's sinks.
spdlog::logger& migrate_log();
spdlog::logger& blob_manager_log();

}  // namespace quib::models
