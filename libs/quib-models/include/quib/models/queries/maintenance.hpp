// The record work of the start-up maintenance: closing what the previous run left open, and
// removing stored bodies whose HTTP response is gone. Nothing here is journalled: the start-up
// job runs before any window exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quib/models/client_db.hpp"

namespace quib::models {

class BlobManager;

// Sets `state` to "closed" wherever it is not; a response closed so also gets the error
// kInterruptedResponseError (after any error it had); no other column changes.
[[nodiscard]] std::expected<void, ModelError> cancel_pending_http_responses(ClientDb& db);
[[nodiscard]] std::expected<void, ModelError> cancel_pending_grpc_connections(ClientDb& db);
[[nodiscard]] std::expected<void, ModelError> cancel_pending_websocket_connections(ClientDb& db);
// Deletes, in one blob transaction, every body whose owning response (the body id up to its
// first ".") is not stored; gives how many body ids went. The owners are all looked up before
// anything is deleted, and a failed lookup is an error: it never counts as "no response".
[[nodiscard]] std::expected<std::uint64_t, ModelError> cleanup_orphan_blobs(ClientDb& db,
                                                                            BlobManager& blobs);
// cleanup_orphan_blobs, then removes each file directly inside `responses_dir` whose whole
// name is the id of no stored response. An unreadable directory or entry, a non-file, a name
// that is not UTF-8 and a failed removal are skipped; a failed lookup is an error and stops
// the scan with that file kept. Gives the bodies and files removed.
[[nodiscard]] std::expected<std::uint64_t, ModelError> cleanup_orphans(
    ClientDb& db, BlobManager& blobs, const std::filesystem::path& responses_dir);

}  // namespace quib::models
