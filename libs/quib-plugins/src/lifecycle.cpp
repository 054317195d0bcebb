// Field tables of the lifecycle, import, filter, export and error payloads, and the import
// requests built from a local path or from a file's bytes.
#include "quib/plugins/events_lifecycle.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "quib/codec/codec.hpp"
#include "quib/plugins/bytes.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

namespace {

// A file up to this size is imported; one byte more is refused.
constexpr std::size_t kMaxImportBytes = 64u * 1024 * 1024;


}  // namespace

// The manager fills this record by position, directory first and watch second, so the order of the
// struct's members matters there. It sets watch only for a directory outside both the vendored and
// the installed plugin directories.
const RecordSchema<BootRequest>& record_schema(const BootRequest*) {
  static const Field<BootRequest> fields[] = {
      field<&BootRequest::dir>("dir"),
      field<&BootRequest::watch>("watch"),
  };
  static const RecordSchema schema{"BootRequest", fields};
  return schema;
}

const RecordSchema<ReloadResponse>& record_schema(const ReloadResponse*) {
  static const Field<ReloadResponse> fields[] = {field<&ReloadResponse::silent>("silent")};
  static const RecordSchema schema{"ReloadResponse", fields};
  return schema;
}

const RecordSchema<ImportFileSourceFile>& record_schema(const ImportFileSourceFile*) {
  static const Field<ImportFileSourceFile> fields[] = {
      field<&ImportFileSourceFile::name>("name").required(),
      field<&ImportFileSourceFile::base64>("base64").required(),
  };
  // This struct is one alternative of the import source variant, so its schema comes from
  // codec::variant_schema under a qualified name instead of from a local static. The Directory
  // alternative below does the same.
  return codec::variant_schema("ImportFileSource::File", fields);
}

const RecordSchema<ImportFileSourceDirectory>& record_schema(const ImportFileSourceDirectory*) {
  static const Field<ImportFileSourceDirectory> fields[] = {
      field<&ImportFileSourceDirectory::path>("path").required(),
  };
  return codec::variant_schema("ImportFileSource::Directory", fields);
}

const RecordSchema<ImportRequest>& record_schema(const ImportRequest*) {
  // The source is optional: from_content leaves it empty, which is the case the omitted_if_none()
  // mark is for, while the requests built from a file or a path set it.
  static const Field<ImportRequest> fields[] = {
      field<&ImportRequest::content>("content"),
      field<&ImportRequest::source>("source").omitted_if_none(),
  };
  static const RecordSchema schema{"ImportRequest", fields};
  return schema;
}

ImportRequest ImportRequest::from_content(std::string content) {
  return {std::move(content), std::nullopt};
}

const RecordSchema<ImportResources>& record_schema(const ImportResources*) {
  using R = ImportResources;
  static const Field<R> fields[] = {
      field<&R::workspaces>("workspaces"),
      field<&R::environments>("environments"),
      field<&R::folders>("folders"),
      field<&R::http_requests>("httpRequests"),
      field<&R::grpc_requests>("grpcRequests"),
      field<&R::websocket_requests>("websocketRequests"),
  };
  static const RecordSchema schema{"ImportResources", fields};
  return schema;
}

const RecordSchema<ImportResponse>& record_schema(const ImportResponse*) {
  static const Field<ImportResponse> fields[] = {
      field<&ImportResponse::importer>("importer"),
      field<&ImportResponse::resources>("resources"),
      field<&ImportResponse::source_keys>("sourceKeys"),
  };
  static const RecordSchema schema{"ImportResponse", fields};
  return schema;
}

const RecordSchema<FilterRequest>& record_schema(const FilterRequest*) {
  static const Field<FilterRequest> fields[] = {
      field<&FilterRequest::content>("content"),
      field<&FilterRequest::filter>("filter"),
  };
  static const RecordSchema schema{"FilterRequest", fields};
  return schema;
}

const RecordSchema<FilterResponse>& record_schema(const FilterResponse*) {
  static const Field<FilterResponse> fields[] = {
      field<&FilterResponse::content>("content"),
      field<&FilterResponse::error>("error"),
  };
  static const RecordSchema schema{"FilterResponse", fields};
  return schema;
}

const RecordSchema<ExportHttpRequestRequest>& record_schema(const ExportHttpRequestRequest*) {
  static const Field<ExportHttpRequestRequest> fields[] = {
      field<&ExportHttpRequestRequest::http_request>("httpRequest")};
  static const RecordSchema schema{"ExportHttpRequestRequest", fields};
  return schema;
}

const RecordSchema<ExportHttpRequestResponse>& record_schema(const ExportHttpRequestResponse*) {
  static const Field<ExportHttpRequestResponse> fields[] = {
      field<&ExportHttpRequestResponse::content>("content")};
  static const RecordSchema schema{"ExportHttpRequestResponse", fields};
  return schema;
}

// The manager reads this text when a plugin answers a terminate request with an error: it becomes
// the error of the removal, and the plugin stays listed.
const RecordSchema<ErrorResponse>& record_schema(const ErrorResponse*) {
  static const Field<ErrorResponse> fields[] = {field<&ErrorResponse::error>("error")};
  static const RecordSchema schema{"ErrorResponse", fields};
  return schema;
}

namespace {

// read_import_file without the content, which a caller that owns the bytes moves in.
std::expected<ImportRequest, ImportError> file_source_request(std::string name, std::string_view bytes) {
  // The limit counts raw bytes, before base64 makes them about a third longer: 67,108,864 bytes
  // pass and 67,108,865 are refused.
  if (bytes.size() > kMaxImportBytes) {
    return std::unexpected(ImportError{"Import file exceeds the 64 MiB limit"});
  }
  ImportRequest request;
  // The bytes are encoded whether or not they are text. The content stays empty here, for the
  // caller to fill.
  request.source = ImportFileSourceFile{std::move(name), base64_encode(bytes)};
  return request;
}

}  // namespace

// Bytes that are not UTF-8 are no error: the content stays empty and the base64 source alone
// carries the file. The view is only borrowed, so the text is copied out of it.
std::expected<ImportRequest, ImportError> read_import_file(std::string name,
                                                           std::string_view bytes) {
  auto request = file_source_request(std::move(name), bytes);
  if (request && is_utf8(bytes)) request->content = std::string(bytes);
  return request;
}

std::expected<ImportRequest, ImportError> import_request_from_path(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolves symbolic links and fails for a path that does not exist. The name or directory sent
  // on is therefore the target's: a link in.json to /data/a.json is imported as a.json.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(ImportError{ec.message()});
  const fs::file_status status = fs::status(canonical, ec);
  if (ec) return std::unexpected(ImportError{ec.message()});
  if (fs::is_regular_file(status)) {
    std::ifstream file(canonical, std::ios::binary);
    if (!file) return std::unexpected(ImportError{std::error_code(errno, std::generic_category()).message()});
    // Read at most one byte past the limit: a larger file is judged by what was read, and is
    // never read whole.
    std::string bytes;
    char chunk[1 << 16];
    while (bytes.size() <= kMaxImportBytes && file) {
      // At least 1 inside the loop, since the size is at most the limit there. After 1,024 full
      // chunks the buffer holds exactly 64 MiB and one byte is asked for: getting it ends the loop
      // with a size that file_source_request refuses, and getting none sets end of file.
      const std::size_t want = std::min(sizeof chunk, kMaxImportBytes + 1 - bytes.size());
      file.read(chunk, static_cast<std::streamsize>(want));
      bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
    }
    // Only bad() tells of a read error here: the short read at the end of an ordinary file sets
    // the fail bit too.
    if (file.bad()) {
      return std::unexpected(ImportError{std::error_code(errno, std::generic_category()).message()});
    }
    const std::string file_name = canonical.filename().string();
    // The name goes into a JSON payload, so one that is empty or not UTF-8 is replaced by "input"
    // and the import goes on.
    const bool named = !file_name.empty() && is_utf8(file_name);
    // The bytes become the content themselves: a copy would be one more of the file's size.
    auto request = file_source_request(named ? file_name : "input", bytes);
    // Has to follow file_source_request, which encodes the same bytes; they are moved away here
    // and must not be read afterwards.
    if (request && is_utf8(bytes)) request->content = std::move(bytes);
    return request;
  }
  if (fs::is_directory(status)) {
    const std::string text = canonical.string();
    if (!is_utf8(text)) return std::unexpected(ImportError{"Import path is not UTF-8"});
    return ImportRequest{"", ImportFileSourceDirectory{text}};
  }
  // Pipes, sockets and devices end here without having been opened, because the type is tested
  // before the stream is made.
  return std::unexpected(ImportError{"Import source must be a file or directory"});
}

}  // namespace quib::plugins
