// The maintenance job that runs once per start, before the command table exists: it trims the
// change journal, closes the responses and connections the previous run left open, and removes
// stored bodies whose HTTP response is gone. Blob deletions and file removals cannot roll back
// with the write transaction; they only ever remove what no stored response owns.
#pragma once

#include <expected>
#include <filesystem>

#include "quib/models/error.hpp"

namespace spdlog {
class logger;
}
namespace quib::models {
class BlobManager;
class ClientDb;
class QueryManager;
}  // namespace quib::models

namespace quib::lifecycle {

// Target "quib_lifecycle".
spdlog::logger& log();

// The job on the write transaction of `db`: the journal rows older than an hour, the three
// state updates, then the orphaned bodies in blobs.sqlite and in `responses_dir`, with an info
// line "Deleted {n} orphaned response bodies" when any went. The first failing step ends it
// with its error, which the caller's transaction turns into a rollback.
[[nodiscard]] std::expected<void, models::ModelError> lifecycle_startup_cleanup(
    const std::filesystem::path& responses_dir, models::ClientDb& db, models::BlobManager& blobs);

// lifecycle_startup_cleanup in one write transaction of `query_manager`.
[[nodiscard]] std::expected<void, models::ModelError> run_startup_cleanup(
    models::QueryManager& query_manager, models::BlobManager& blobs,
    const std::filesystem::path& responses_dir);

}  // namespace quib::lifecycle
