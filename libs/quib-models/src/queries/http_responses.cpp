// HTTP responses as send history: the pruned store, the delete that takes the response's stored
// bodies with it, and the bulk removals of a request's or workspace's responses (rows only; the
// start-up clean-up collects the bodies those leave behind).
#include "quib/models/queries/send_history.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "history.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/init.hpp"
#include "quib/models/log.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "stored_bodies.hpp"

namespace quib::models {
namespace {

spdlog::logger& responses_log() { return query_log("http_responses"); }

// The path without a trailing separator, so that its last element is a name.
std::filesystem::path resolved(const std::filesystem::path& path, std::error_code& error) {
  std::filesystem::path out = std::filesystem::weakly_canonical(path, error);
  if (!out.has_filename()) out = out.parent_path();
  return out;
}

// The responses directory resolved. Callers pass one directory throughout, so the last answer is
// kept (per thread, so no lock): resolving it cost a readlink for each of its elements on every
// prune. A directory moved behind a link while running still counts at the place it resolved to,
// so what is removed or read lies inside a real responses directory all the same. Relative paths
// are resolved each time (they follow the working directory).
std::optional<std::filesystem::path> resolved_dir(const std::filesystem::path& dir) {
  thread_local std::filesystem::path given;
  thread_local std::filesystem::path kept;
  if (!given.empty() && given == dir) return kept;
  std::error_code error;
  std::filesystem::path out = resolved(dir, error);
  if (error) return std::nullopt;
  if (dir.is_absolute()) {
    given = dir;
    kept = out;
  }
  return out;
}

// `body_path` resolved when it names an entry of `dir` directly, as the send writes it: the
// resolved directory and the name, unless the entry is itself a link (one lstat instead of a
// readlink for each element). None when the shortcut does not apply.
std::optional<std::filesystem::path> entry_of(const std::filesystem::path& dir,
                                              const std::filesystem::path& resolved_dir,
                                              const std::filesystem::path& body_path) {
  std::filesystem::path given = dir;
  if (!given.has_filename()) given = given.parent_path();
  const std::filesystem::path name = body_path.filename();
  if (name.empty() || name == "." || name == ".." || body_path.parent_path() != given) {
    return std::nullopt;
  }
  std::filesystem::path file = resolved_dir / name;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(file, error);
  if (std::filesystem::is_symlink(status)) return std::nullopt;
  if (error && status.type() != std::filesystem::file_type::not_found) return std::nullopt;
  return file;
}

// The response's body file and request-body chunks go once its row's delete has committed.
void remove_bodies_after_commit(ClientDb& db, const HttpResponse& response, BlobManager& blobs,
                                const std::filesystem::path& responses_dir) {
  db.after_commit([&blobs, responses_dir, id = response.id, body_path = response.body_path] {
    if (body_path && !body_path->empty()) {
      auto removed = stored_bodies::remove_body_file(responses_dir, *body_path, responses_log());
      if (!removed) responses_log().error("Failed to delete body file: {}", removed.error());
    }
    const std::string body_id = request_body_id(id);
    // Most sends have no request body (every GET): a look on a read connection spares them the
    // write transaction. A look that fails deletes all the same.
    if (auto reader = blobs.connect()) {
      if (auto any = reader->has_chunks(body_id); any && !*any) return;
    }
    auto chunks = blobs.with_tx([&](BlobWriteContext& blob) { return blob.delete_chunks(body_id); });
    if (!chunks) {
      responses_log().error("Failed to delete request body blobs: {}", chunks.error().message());
    }
  });
}

}  // namespace

std::optional<std::filesystem::path> response_body_file(const std::filesystem::path& responses_dir,
                                                        std::string_view body_path) {
  if (responses_dir.empty() || body_path.empty()) return std::nullopt;
  const std::optional<std::filesystem::path> dir_at = resolved_dir(responses_dir);
  if (!dir_at) return std::nullopt;
  const std::filesystem::path& dir = *dir_at;
  const std::filesystem::path given(body_path);
  // Resolving follows symbolic links and "..", so only where the path really leads counts.
  std::optional<std::filesystem::path> entry = entry_of(responses_dir, dir, given);
  std::error_code error;
  const std::filesystem::path file = entry ? std::move(*entry) : resolved(given, error);
  if (error) return std::nullopt;
  const auto [in_dir, in_file] = std::ranges::mismatch(dir, file);
  if (in_dir != dir.end() || in_file == file.end()) return std::nullopt;
  return file;
}

namespace stored_bodies {

std::expected<void, std::string> remove_body_file(const std::filesystem::path& responses_dir,
                                                  std::string_view body_path,
                                                  spdlog::logger& log) {
  const auto file = response_body_file(responses_dir, body_path);
  if (!file) {
    log.warn("Leaving body file {} in place: it is not inside {}", body_path,
             responses_dir.string());
    return {};
  }
  std::error_code error;
  if (std::filesystem::remove(*file, error)) return {};
  if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  return std::unexpected(error.message());
}

}  // namespace stored_bodies

std::expected<HttpResponse, ModelError> upsert_http_response_pruned(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  auto pruned = history::prune(
      db, response, source, responses_log(), "Deleting old HTTP response",
      [&](const HttpResponse& old) { remove_bodies_after_commit(db, old, blobs, responses_dir); });
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return upsert_http_response(db, response, source);
}

std::expected<HttpResponse, ModelError> store_ended_http_response(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  auto stored = upsert_http_response(db, response, source);
  if (!stored) return stored;
  auto pruned = history::prune_after_end(
      db, *stored, source, responses_log(), "Deleting old HTTP response",
      [&](const HttpResponse& old) { remove_bodies_after_commit(db, old, blobs, responses_dir); });
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return stored;
}

std::expected<HttpResponse, ModelError> update_http_response_if_id(ClientDb& db,
                                                                   const HttpResponse& response,
                                                                   const UpdateSource& source) {
  if (response.id.empty()) return response;
  return upsert_http_response(db, response, source);
}

std::expected<HttpResponse, ModelError> delete_http_response_with_body(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  auto deleted = delete_http_response(db, response, source);
  if (!deleted) return deleted;
  remove_bodies_after_commit(db, response, blobs, responses_dir);
  return deleted;
}

std::expected<std::uint64_t, ModelError> delete_http_responses_of_request(
    ClientDb& db, std::string_view request_id, const UpdateSource& source) {
  return history::delete_all<HttpResponse>(db, "request_id", request_id, source);
}

std::expected<std::uint64_t, ModelError> delete_http_responses_of_workspace(
    ClientDb& db, std::string_view workspace_id, const UpdateSource& source) {
  return history::delete_all<HttpResponse>(db, "workspace_id", workspace_id, source);
}

}  // namespace quib::models
