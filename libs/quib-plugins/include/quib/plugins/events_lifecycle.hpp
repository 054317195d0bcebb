// Booting, reloading and stopping plugins; asking them to import, filter or export content; and
// the generic error reply.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/websocket.hpp"
#include "quib/models/workspace.hpp"
#include "quib/plugins/events_common.hpp"

namespace quib::plugins {

struct BootRequest {
  std::string dir;
  bool watch = false;
  bool operator==(const BootRequest&) const = default;
};

struct ReloadResponse {
  bool silent = false;
  bool operator==(const ReloadResponse&) const = default;
};

// Where imported content came from: a file's name and bytes, or a directory. Every key is
// required.
struct ImportFileSourceFile {
  static constexpr std::string_view tag_name = "file";
  std::string name;
  std::string base64;
  bool operator==(const ImportFileSourceFile&) const = default;
};
struct ImportFileSourceDirectory {
  static constexpr std::string_view tag_name = "directory";
  std::string path;
  bool operator==(const ImportFileSourceDirectory&) const = default;
};
using ImportFileSource = std::variant<ImportFileSourceFile, ImportFileSourceDirectory>;

struct ImportRequest;

// A failure of building an import request: the message to show.
struct ImportError {
  std::string message;
};

// The import request of a local file (read through a 64 MiB limit) or directory. Paths are
// resolved to their canonical form first.
[[nodiscard]] std::expected<ImportRequest, ImportError> import_request_from_path(std::string_view path);
// The import request of a file whose bytes are in memory: content is the bytes when they are
// UTF-8, else empty; the source carries them in base64. More than 64 MiB fails.
[[nodiscard]] std::expected<ImportRequest, ImportError> read_import_file(
    std::string name, std::string_view bytes);

// `source` is left out of the written object when absent.
struct ImportRequest {
  std::string content;
  std::optional<ImportFileSource> source;
  bool operator==(const ImportRequest&) const = default;

  static ImportRequest from_content(std::string content);
};

struct ImportResources {
  std::vector<models::Workspace> workspaces;
  std::vector<models::Environment> environments;
  std::vector<models::Folder> folders;
  std::vector<models::HttpRequest> http_requests;
  std::vector<models::GrpcRequest> grpc_requests;
  std::vector<models::WebsocketRequest> websocket_requests;
  bool operator==(const ImportResources&) const = default;
};

struct ImportResponse {
  std::string importer;
  ImportResources resources;
  std::optional<std::map<std::string, std::string>> source_keys;
  bool operator==(const ImportResponse&) const = default;
};

struct FilterRequest {
  std::string content;
  std::string filter;
  bool operator==(const FilterRequest&) const = default;
};

struct FilterResponse {
  std::string content;
  std::optional<std::string> error;
  bool operator==(const FilterResponse&) const = default;
};

struct ExportHttpRequestRequest {
  models::HttpRequest http_request;
  bool operator==(const ExportHttpRequestRequest&) const = default;
};

struct ExportHttpRequestResponse {
  std::string content;
  bool operator==(const ExportHttpRequestResponse&) const = default;
};

struct ErrorResponse {
  std::string error;
  bool operator==(const ErrorResponse&) const = default;
};

#define QUIB_PLUGINS_SCHEMA(Record) const codec::RecordSchema<Record>& record_schema(const Record*);
QUIB_PLUGINS_SCHEMA(BootRequest)
QUIB_PLUGINS_SCHEMA(ReloadResponse)
QUIB_PLUGINS_SCHEMA(ImportFileSourceFile)
QUIB_PLUGINS_SCHEMA(ImportFileSourceDirectory)
QUIB_PLUGINS_SCHEMA(ImportRequest)
QUIB_PLUGINS_SCHEMA(ImportResources)
QUIB_PLUGINS_SCHEMA(ImportResponse)
QUIB_PLUGINS_SCHEMA(FilterRequest)
QUIB_PLUGINS_SCHEMA(FilterResponse)
QUIB_PLUGINS_SCHEMA(ExportHttpRequestRequest)
QUIB_PLUGINS_SCHEMA(ExportHttpRequestResponse)
QUIB_PLUGINS_SCHEMA(ErrorResponse)
#undef QUIB_PLUGINS_SCHEMA

}  // namespace quib::plugins

template <>
struct quib::codec::TaggedUnion<quib::plugins::ImportFileSource> {
  static constexpr std::string_view name = "ImportFileSource";
  static constexpr std::string_view tag = "type";
};
