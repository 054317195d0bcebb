// Import sources from a URL. The cap is checked before each chunk is kept, so an oversized
// source costs at most the cap in memory. The download goes through a plain HTTP client, not
// the web-services client: a URL the user typed is no place for the application's identity.
#include "quib/api/import_download.hpp"

#include <algorithm>
#include <chrono>

#include "quib/codec/utf8.hpp"
#include "quib/http/client.hpp"
#include "quib/http/transaction.hpp"
#include "quib/http/url.hpp"

namespace quib::api {
namespace {

ImportError generic(std::string text) { return {ImportErrorKind::GenericError, std::move(text)}; }

// A whole 64 MiB source over a slow link still fits; a server that stalls does not hold the
// import forever.
constexpr std::chrono::minutes kDownloadTimeout{5};

// Unicode white space off both ends.
std::string_view trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    const std::size_t length = codec::unicode_space_length(text, first);
    if (length == 0) break;
    first += length;
  }
  std::size_t end = first;
  for (std::size_t i = first; i < text.size();) {
    const std::size_t length = codec::unicode_space_length(text, i);
    if (length > 0) {
      i += length;
      continue;
    }
    char32_t ignored = 0;
    const std::size_t step = std::max<std::size_t>(codec::decode_utf8(text, i, ignored), 1);
    i += step;
    end = i;
  }
  return text.substr(first, end - first);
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

std::expected<ImportDownload, ImportError> fetch_import_url(std::string_view raw_url) {
  auto url = validate_import_url(raw_url);
  if (!url) return std::unexpected(url.error());
  auto client = http::build_client(http::HttpConnectionOptions{});
  if (!client) return std::unexpected(ImportError{ImportErrorKind::ApiError, client.error().message()});

  http::SendableHttpRequest get;
  get.url = *url;
  get.method = "GET";
  get.headers = {{"Accept", "*/*"}};
  get.timeout = kDownloadTimeout;
  get.follow_redirects = true;
  // The client refuses every scheme but http and https, so a redirect elsewhere fails here.
  http::ClientSender sender(client->client);
  http::TransactionOptions options;
  options.sender = &sender;
  auto response = http::execute(options, std::move(get), http::CancelSignal{}, nullptr);
  // Errors name the URL without its password and query values: they are logged and shown.
  const std::string shown = http::redacted_url(*url);
  if (!response) return std::unexpected(generic("Failed to fetch " + shown + ": " + response.error().message()));
  if (response->status < 200 || response->status > 299) {
    const std::string status = std::to_string(response->status) + " " +
                               http::status_reason(response->status).value_or("<unknown status code>");
    return std::unexpected(generic("Failed to fetch " + shown + ": responded with " + status));
  }
  auto reader = response->body_reader();
  if (!reader) return std::unexpected(generic("Failed to read response from " + shown + ": " + reader.error().message()));
  ImportDownload download{file_name(*url), {}};
  std::string frame(64 * 1024, '\0');
  while (true) {
    auto n = (*reader)->read(frame);
    if (!n) return std::unexpected(generic("Failed to read response from " + shown + ": " + n.error()));
    if (*n == 0) break;
    if (download.bytes.size() + *n > kImportSizeLimit)
      return std::unexpected(generic("Import file exceeds the 64 MiB limit"));
    download.bytes.append(frame.data(), *n);
  }
  return download;
}

}  // namespace quib::api
