// Import sources from a URL. The cap is checked before each chunk is kept, so an oversized
// source costs at most the cap in memory.
#include "quib/api/import_download.hpp"

#include <algorithm>

#include "quib/api/api.hpp"
#include "quib/http/url.hpp"

namespace quib::api {
namespace {

ImportError generic(std::string text) { return {ImportErrorKind::GenericError, std::move(text)}; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string file_name(const std::string& url) {
  const auto parsed = http::parse_url(url);
  if (!parsed) return "download";
  const auto slash = parsed->path.rfind('/');
  const std::string last = slash == std::string::npos ? parsed->path : parsed->path.substr(slash + 1);
  return last.empty() ? "download" : last;
}

}  // namespace

std::expected<std::string, ImportError> validate_import_url(std::string_view url) {
  const std::string_view text = trim(url);
  if (text.empty()) return std::unexpected(generic("Import URL must not be empty"));
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  if (const auto sep = text.find("://"); sep != std::string_view::npos)
    return std::unexpected(generic("Import URL must be http or https, but got " + std::string(text.substr(0, sep))));
  return "https://" + std::string(text);
}

std::expected<ImportDownload, ImportError> fetch_import_url(std::string_view raw_url, std::string_view app_version) {
  auto url = validate_import_url(raw_url);
  if (!url) return std::unexpected(url.error());
  auto client = api_client(false, app_version);
  if (!client) return std::unexpected(ImportError{ImportErrorKind::ApiError, client.error().message()});

  http::SendableHttpRequest get;
  get.url = *url;
  get.method = "GET";
  get.headers = {{"Accept", "*/*"}};
  // The client refuses every scheme but http and https, so a redirect elsewhere fails here.
  auto response = client->send(std::move(get));
  if (!response) return std::unexpected(generic("Failed to fetch " + *url + ": " + response.error().message()));
  if (response->status < 200 || response->status > 299) {
    const std::string status = std::to_string(response->status) + " " +
                               http::status_reason(response->status).value_or("<unknown status code>");
    return std::unexpected(generic("Failed to fetch " + *url + ": responded with " + status));
  }
  auto reader = response->body_reader();
  if (!reader) return std::unexpected(generic("Failed to read response from " + *url + ": " + reader.error().message()));
  ImportDownload download{file_name(*url), {}};
  std::string frame(64 * 1024, '\0');
  while (true) {
    auto n = (*reader)->read(frame);
    if (!n) return std::unexpected(generic("Failed to read response from " + *url + ": " + n.error()));
    if (*n == 0) break;
    if (download.bytes.size() + *n > kImportSizeLimit)
      return std::unexpected(generic("Import file exceeds the 64 MiB limit"));
    download.bytes.append(frame.data(), *n);
  }
  return download;
}

}  // namespace quib::api
