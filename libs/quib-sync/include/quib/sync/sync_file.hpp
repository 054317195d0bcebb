// One synced record and its sync file: the record union (`SyncModel`), the directory-sync error,
// and the file operations: a record to the exact bytes of its YAML or compact JSON file with
// their checksum, and a file's bytes back to a record. The YAML and JSON readers, their limits
// and the emitters stay inside the library; callers see bytes, records and errors only.
// Every function here keeps no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/error.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/websocket.hpp"
#include "quib/models/workspace.hpp"

namespace quib::sync {

// The directory-sync library's error: one kind per cause, each with a fixed text around the
// cause's own text.
enum class ErrorKind : std::uint8_t {
  YamlParseError,        // "Yaml error: {}"
  ParseError,            // "Sync parse error: {}"
  ModelError,            // the models error's own text
  UnknownModel,          // "Unknown model: {}"
  IoError,               // "I/o error: {}"
  JsonParseError,        // "JSON error: {}"
  InvalidSyncFile,       // "Invalid sync file: {}"
  InvalidSyncDirectory,  // "Invalid sync directory: {}"
  NotifyError,           // "Watch error: {}"
};

class Error {
 public:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static Error model(const models::ModelError& error) {
    return {ErrorKind::ModelError, error.message()};
  }
  // An operating-system failure: the system's message for the code.
  static Error io(const std::error_code& code) { return {ErrorKind::IoError, code.message()}; }

  ErrorKind kind() const { return kind_; }
  // The cause's own text, without the kind's words around it.
  const std::string& detail() const { return detail_; }
  // The whole text a command answers with.
  std::string message() const;
  // The kind's name and the cause: YamlParseError("...").
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

// One synced record. Kinds in this order; the kind name is the record's `model`.
using SyncRecord = std::variant<models::Workspace, models::Environment, models::Folder,
                                models::HttpRequest, models::GrpcRequest,
                                models::WebsocketRequest>;

struct SyncModel {
  SyncRecord record;

  // "workspace", "environment", "folder", "http_request", "grpc_request", "websocket_request".
  std::string_view kind_name() const;
  const std::string& id() const;
  // A workspace's own id; every other kind's `workspaceId`.
  const std::string& workspace_id() const;
  const codec::DateTime& updated_at() const;

  bool operator==(const SyncModel&) const = default;
};

// The six kind names in union order.
inline constexpr std::string_view kSyncKindNames[] = {
    "workspace", "environment", "folder", "http_request", "grpc_request", "websocket_request"};

struct SyncFileBytes {
  std::string bytes;
  std::string checksum;  // SHA-1 of `bytes`, 40 lowercase hexadecimal digits
};

struct SyncFileModel {
  SyncModel model;
  std::string checksum;  // of the bytes it was read from
  // Its members that the record's table does not read: "unknown member `methd` of
  // http_request; did you mean `method`?".
  std::vector<std::string> unknown_members = {};
};

// SHA-1 of the bytes as 40 lowercase hexadecimal digits.
std::string sync_checksum(std::string_view bytes);

// The file's content for `path` (only its extension counts: "yaml" or "yml" writes YAML, any
// other, or none, compact JSON). The same record always gives the same bytes. Fails
// (YamlParseError or JsonParseError) only for what the file could not hold and read back: text
// that is not UTF-8, and in JSON a number that is not finite.
[[nodiscard]] std::expected<SyncFileBytes, Error> sync_model_to_file_bytes(
    const SyncModel& model, const std::filesystem::path& path);

// Reads a file's whole content; `path` need not exist (only its extension counts). None means
// "not a sync file": bytes that are not UTF-8, a text without the letters "model" or "id", or an
// extension other than "yaml", "yml" and "json". A file that should hold a record but does not
// read fails with YamlParseError or JsonParseError.
[[nodiscard]] std::expected<std::optional<SyncFileModel>, Error> sync_model_from_file_bytes(
    std::string_view bytes, const std::filesystem::path& path);

// Whether a file of this name can hold a record: only its extension counts ("yaml", "yml" or
// "json"). Any other file reads as no record, so it need not be read at all.
bool can_hold_record(const std::filesystem::path& path);

// The most `sync_model_from_file` reads: far beyond a record's file, it keeps a stray large file
// (a disk image named .json) from filling memory.
inline constexpr std::size_t kMaxSyncFileBytes = std::size_t{16} << 20;

// The same for the file at `path`, read whole: none without opening it when its name cannot hold
// a record; IoError when it cannot be read, is a link or anything but a regular file (a FIFO is
// never waited on), or holds more than kMaxSyncFileBytes.
[[nodiscard]] std::expected<std::optional<SyncFileModel>, Error> sync_model_from_file(
    const std::filesystem::path& path);

// The record as the front end sees it: the record's JSON value with `type` holding its kind.
codec::Json sync_model_to_json_value(const SyncModel& model);

// Reads a record from a value the front end sent; the failure is the bare reading text (a path
// such as "headers[0].enabled", a colon and the message).
[[nodiscard]] std::expected<SyncModel, std::string> sync_model_from_json_value(
    const codec::Json& value);

}  // namespace quib::sync

// A SyncModel inside other records (sync operations, file candidates) reads through the rules
// above in every dialect; its failures carry their text alone.
template <>
struct quib::codec::Codec<quib::sync::SyncModel> {
  using SyncModel = quib::sync::SyncModel;
  [[nodiscard]] static Status read_text(TextReader& r, SyncModel& out);
  [[nodiscard]] static Status read_value(Json&& v, SyncModel& out);
  [[nodiscard]] static Status read_content(Content&& c, SyncModel& out);
  static void write_text(std::string& out, const SyncModel& v);
  static Json write_value(const SyncModel& v);
  static void write_debug(std::string& out, const SyncModel& v);
  static void append_type_name(std::string& out) { out += "object (SyncModel)"; }
};
