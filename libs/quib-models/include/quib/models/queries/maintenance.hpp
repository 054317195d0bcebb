// The record work of the start-up maintenance: closing what the previous run left open, and
// removing stored bodies whose HTTP response is gone. Nothing here is journalled: the start-up
// job runs before any window exists. Each check of the bodies reads the stored response ids
// once, so its cost is one listing and one read of the id index, not a lookup per body.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>

#include "quib/models/client_db.hpp"

namespace quib::models {

class BlobManager;
class QueryManager;

// Sets `state` to "closed" wherever it is not; a record closed so also gets its kind's error
// (kInterruptedResponseError, kInterruptedGrpcError, kInterruptedWebsocketError, after any
// error it had); no other column changes.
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

// The removals of cleanup_orphans for a program that is already answering calls: outside any
// write transaction, so sends go on meanwhile, and safe against them. The bodies are listed
// before the ids are read, and a send commits its response before it stores any body, so a body
// listed whose owner is not read has no owner. An unsaved send's body file has no response at
// all: a file whose status changed at or after `keep_changed_since` is kept, which the caller
// sets before anything of this run could write a body (less the lag of the file clock). A stop
// request ends it between two entries with what it removed so far. Gives the bodies and files
// removed; a failed listing of the blobs or read of the ids is an error before anything went.
[[nodiscard]] std::expected<std::uint64_t, ModelError> sweep_orphan_bodies(
    QueryManager& queries, BlobManager& blobs, const std::filesystem::path& responses_dir,
    std::chrono::system_clock::time_point keep_changed_since, std::stop_token stop = {});

}  // namespace quib::models
