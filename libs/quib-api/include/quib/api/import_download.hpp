// Downloading one import source from a URL, for the import commands: a plain HTTP client (none
// of the web-services client's headers), http and https only (also after redirects), at most
// 64 MiB, checked while reading. Blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quib::api {

inline constexpr std::uint64_t kImportSizeLimit = 67108864;

enum class ImportErrorKind : std::uint8_t {
  ApiError,      // the HTTP client could not be built
  GenericError,  // every other failure
};

struct ImportError {
  ImportErrorKind kind = ImportErrorKind::GenericError;
  std::string text;
  bool operator==(const ImportError&) const = default;
};

struct ImportDownload {
  std::string name;   // the URL's last path segment as written, else "download"
  std::string bytes;
};

// Trims; refuses an empty text and schemes other than http and https; puts "https://" in front
// of a text without a scheme.
[[nodiscard]] std::expected<std::string, ImportError> validate_import_url(std::string_view url);

[[nodiscard]] std::expected<ImportDownload, ImportError> fetch_import_url(std::string_view url);

}  // namespace quib::api
