// The core's answers to the plugin requests that need only the database and the stored
// response bodies: a key-value store per plugin, reads of requests, folders and responses,
// chunked reads of response bodies, and upserts and deletes of a few record kinds.
//
// A plugin acts inside the workspace of its event's context: a record of another workspace (or
// any workspace's record when the context names none) is neither read, written, deleted nor
// moved into it, and the refusal is the reply. Record writes carry the update source `plugin`.
// Synchronous: the caller's task blocks on the database and the body file.
// Log target quib::plugin_events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quib/models/error.hpp"
#include "quib/plugin_host/route.hpp"

namespace quib::models {
class QueryManager;
class ClientDbReader;
}

namespace quib::plugin_events {

// A chunk read gives at most this many bytes, whatever length is asked for.
inline constexpr std::uint64_t kMaxBodyChunk = 8 * 1024 * 1024;

// Reads stored response bodies. Errors are their display texts: the lookup's models error, or
// "I/O error: {}". `workspace_id` is the plugin's: a response of another workspace is refused
// before its file is looked at.
class ResponseBodyReader {
 public:
  virtual ~ResponseBodyReader() = default;
  // The body file's size (0 without one), whether the response is closed, and its first
  // content-type header.
  [[nodiscard]] virtual std::expected<p::GetHttpResponseBodyInfoResponse, std::string> body_info(
      std::string_view response_id, const std::optional<std::string>& workspace_id) = 0;
  // At most min(length, kMaxBodyChunk) bytes from `offset`; none at or past the end, and none
  // without touching a file when there is no body file or `length` is 0.
  [[nodiscard]] virtual std::expected<std::string, std::string> read_chunk(
      std::string_view response_id, const std::optional<std::string>& workspace_id,
      std::uint64_t offset, std::uint64_t length) = 0;
};

// The bodies as the send pipeline stores them: the body file is opened only when the record's
// `bodyPath` resolves inside `responses_dir`. Each call borrows a read connection for the
// lookup alone.
class StoredResponseBodies final : public ResponseBodyReader {
 public:
  StoredResponseBodies(models::QueryManager& queries, std::filesystem::path responses_dir)
      : queries_(queries), responses_dir_(std::move(responses_dir)) {}
  [[nodiscard]] std::expected<p::GetHttpResponseBodyInfoResponse, std::string> body_info(
      std::string_view response_id, const std::optional<std::string>& workspace_id) override;
  [[nodiscard]] std::expected<std::string, std::string> read_chunk(
      std::string_view response_id, const std::optional<std::string>& workspace_id,
      std::uint64_t offset, std::uint64_t length) override;

 private:
  models::QueryManager& queries_;
  std::filesystem::path responses_dir_;
};

// What the core handler made of a payload: the reply to send, the request for the application's
// handler (untouched), or nothing.
using SharedOutcome = std::variant<p::InternalEventPayload, HostRequest, Ignored>;

// Never fails: a failure of a core kind is its ErrorResponse reply. `plugin_name` keys the
// key-value store (the sending plugin's package name).
SharedOutcome handle_shared_request(models::QueryManager& queries, ResponseBodyReader& bodies,
                                    const p::InternalEventPayload& payload,
                                    std::string_view plugin_name,
                                    const std::optional<std::string>& workspace_id);

// The refusal text for a record outside the plugin's workspace: "{what} {id} is not in the
// workspace of the plugin's context".
std::string outside_workspace(std::string_view what, std::string_view id);

// Why a plugin's render or send of a request may not go ahead: a stored record it names,
// directly or through inheritance, that is not of `workspace_id` (the plugin's). That is the
// request `request_id` itself when it is stored (of any kind; `what` names it in the text), and
// the folder `folder_id` with every folder above it, whose environments, authentication and
// headers the request would take (a folder that does not exist is none of the workspace's).
// None when every one is the workspace's.
[[nodiscard]] std::expected<std::optional<std::string>, models::ModelError> named_records_refusal(
    models::ClientDbReader& db, std::string_view workspace_id, std::string_view what, std::string_view request_id,
    const std::optional<std::string>& folder_id);

}  // namespace quib::plugin_events
