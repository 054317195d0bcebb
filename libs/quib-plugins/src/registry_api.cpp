// The plugin registry's requests: URLs, the exchange through the maker's API client, the
// status rule and the reading of bounded replies. Nothing here touches the disk but the
// package.json reads of the update check.
#include "quib/plugins/registry_api.hpp"

#include <array>

#include <fmt/format.h>

#include "quib/api/api.hpp"
#include "quib/codec/codec.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/url.hpp"
#include "quib/plugins/log.hpp"
#include "quib/plugins/metadata.hpp"
#include "quib/url/percent.hpp"

namespace quib::plugins::api {
namespace {

// Plain http is for a registry on this machine (tests, a local mirror) only.
bool allowed_scheme(const http::ParsedUrl& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && (url.host == "127.0.0.1" || url.host == "[::1]" || url.host == "localhost");
}

Error request_error(const http::Error& error) {
  return Error::wrapped(ErrorKind::RequestError, error.message(), error.debug());
}
Error request_error(std::string text) {
  // Made before the call below, which moves text away; the debug form has to be taken while text
  // still holds its value.
  std::string debug = codec::to_debug(text);
  return Error::wrapped(ErrorKind::RequestError, std::move(text), std::move(debug));
}

// The bytes of a plugin name as they may stand in a URL path: the path characters as they are
// ("/" included: a scoped name is two segments), everything else, "?", "#" and "%" among it,
// percent-encoded.
std::string path_of_name(std::string_view name) {
  // "@scope/my plugin" becomes "@scope/my%20plugin", while a "?" in a name becomes %3F and so
  // cannot begin the query that callers append after the name.
  static constexpr auto kPathChars = url::KeptSet::alnum_and("-._~!$&'()*+,;=:@/");
  return url::percent_encode(name, kPathChars);
}

std::string status_text(const http::SendableHttpResponse& response) {
  // Gives "404 Not Found" when the reply carries a reason, else "404 <unknown status code>".
  return fmt::format("{} {}", response.status, response.status_reason.value_or("<unknown status code>"));
}

Error api_error(const http::SendableHttpResponse& response, std::string_view url) {
  // The URL is redacted before it enters the text, since the debug form is derived from that same
  // text and both end up in the error.
  std::string text = fmt::format("{} response to {}", status_text(response), http::redacted_url(url));
  std::string debug = codec::to_debug(text);
  return Error::wrapped(ErrorKind::ApiErr, std::move(text), std::move(debug));
}

// The whole (decoded) body, refused once it passes `limit`.
std::expected<std::string, Error> read_body(http::SendableHttpResponse& response, std::uint64_t limit) {
  // Callers check the status, where they do, before coming here, because an error reply is
  // reported from its status and URL alone, without its body.
  auto reader = response.body_reader();
  if (!reader) return std::unexpected(request_error(reader.error()));
  std::string body;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    auto got = (*reader)->read(buffer);
    if (!got) return std::unexpected(request_error(http::Error::body_read(got.error())));
    // A read of zero bytes is the end of the body. A reply without content therefore gives an
    // empty string, not an error.
    if (*got == 0) return body;
    // Checked before the append, so the string never holds more than limit bytes. With a limit of
    // 100 and 90 bytes held, a read of 10 is kept and a read of 11 fails the whole call; no
    // truncated body is returned.
    if (body.size() + *got > limit) {
      return std::unexpected(request_error(fmt::format("response body larger than {} bytes", limit)));
    }
    body.append(buffer.data(), *got);
  }
}

// One exchange with the registry. A redirect that ends on an insecure URL is refused before its
// body is read.
std::expected<http::SendableHttpResponse, Error> exchange(const quib::api::ApiClient& client, std::string method,
                                                          const std::string& url, std::optional<std::string> body) {
  // The status is not looked at here: an error is a failed send or a refused URL, and a 404 comes
  // back as an ordinary response.
  http::SendableHttpRequest request;
  request.url = url;
  request.method = std::move(method);
  if (body) request.body = http::bytes_body(std::move(*body));
  auto response = client.send(std::move(request));
  if (!response) return std::unexpected(request_error(response.error()));
  const auto landed = http::parse_url(response->url);
  // response->url is where the exchange ended, which may differ from the URL asked for. An empty
  // one skips the test, leaving the check plugin_api_url made on the request URL; one that does
  // not parse is refused like an insecure one.
  if (!response->url.empty() && (!landed || !allowed_scheme(*landed))) {
    return std::unexpected(request_error(fmt::format("refusing the insecure URL {}", http::redacted_url(response->url))));
  }
  return std::move(*response);
}

// Record is named by the caller and must match the reader passed in. A failed parse becomes a
// RequestError, the same kind as a failed transfer.
template <class Record>
std::expected<Record, Error> parse_reply(std::string_view body,
                                         std::expected<Record, codec::Error> (*parse)(std::string_view)) {
  auto record = parse(body);
  if (!record) return std::unexpected(request_error(fmt::format("error decoding response body: {}", record.error().message())));
  return std::move(*record);
}

}  // namespace

std::expected<std::string, Error> plugin_api_url(std::string_view base, std::string_view path) {
  // Joined as they stand, with no slash added or removed: the callers' paths start with "/", so a
  // base ending in one would give a doubled slash.
  const std::string text = fmt::format("{}{}", base, path);
  const auto url = http::parse_url(text);
  if (!url) return std::unexpected(Error::plugin(fmt::format("Invalid plugin registry URL {}", codec::to_debug(http::redacted_url(text)))));
  if (!allowed_scheme(*url)) {
    return std::unexpected(Error::plugin(fmt::format("The plugin registry must be reached over https: {}", http::redacted_url(url->text))));
  }
  // The text of the parsed URL, whose scheme was just checked, is handed on rather than the joined
  // string.
  return url->text;
}

std::vector<PluginNameVersion> registry_plugin_versions(const std::vector<models::Plugin>& records) {
  std::vector<PluginNameVersion> versions;
  for (const auto& record : records) {
    // Plugins from other sources are left out, so the registry is told only of those installed
    // from it.
    if (record.source != models::PluginSource::Registry) continue;
    // Name and version come from the package.json in the plugin's directory at the time of the
    // call. One that cannot be read is logged and skipped, so a single broken plugin does not stop
    // the check for the others; the result may be shorter than records, or empty.
    auto metadata = read_package_json(record.directory);
    if (!metadata) {
      api_log().warn("Failed to get plugin metadata: {}", metadata.error().debug());
      continue;
    }
    versions.push_back({metadata->name, metadata->version});
  }
  return versions;
}

std::expected<PluginSearchResponse, Error> search_plugins(const quib::api::ApiClient& client, std::string_view base,
                                                          std::string_view query) {
  // Encoded as a form value, so that an "&" in the query becomes %26 instead of starting another
  // parameter.
  auto url = plugin_api_url(base, "/search?query=" + http::form_urlencode(query));
  if (!url) return std::unexpected(std::move(url.error()));
  auto response = exchange(client, "GET", *url, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = read_body(*response, kMaxReplyBytes);
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_reply<PluginSearchResponse>(*body, deserialize_plugin_search_response_from_json);
}

std::expected<PluginUpdatesResponse, Error> check_plugin_updates(const quib::api::ApiClient& client,
                                                                 std::string_view base,
                                                                 const std::vector<models::Plugin>& records) {
  // Built first, so that a bad base fails before any package.json is read.
  auto url = plugin_api_url(base, "/updates");
  if (!url) return std::unexpected(std::move(url.error()));
  // With no registry plugin among the records the request is still sent, with an empty list.
  std::string request_body = serialize_plugin_updates_request_to_json(registry_plugin_versions(records));
  auto response = exchange(client, "POST", *url, std::move(request_body));
  if (!response) return std::unexpected(std::move(response.error()));
  // Anything outside 200 to 299 is an error, a 304 included, and is reported before the body is
  // read.
  if (response->status < 200 || response->status > 299) return std::unexpected(api_error(*response, *url));
  auto body = read_body(*response, kMaxReplyBytes);
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_reply<PluginUpdatesResponse>(*body, deserialize_plugin_updates_response_from_json);
}

std::expected<PluginVersion, Error> get_plugin_version(const quib::api::ApiClient& client, std::string_view base,
                                                       std::string_view name,
                                                       const std::optional<std::string>& version) {
  api_log().info("Getting plugin: {} {}", name,
                 version ? fmt::format("Some({})", codec::to_debug(*version)) : std::string("None"));
  // Name "@a/b" with version "1.0" gives "/@a/b?version=1.0"; without a version the path ends at
  // the name. The name is encoded for a path and the version as a form value, as the two follow
  // different rules.
  std::string path = "/" + path_of_name(name);
  if (version) path += "?version=" + http::form_urlencode(*version);
  auto url = plugin_api_url(base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto response = exchange(client, "GET", *url, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) return std::unexpected(api_error(*response, *url));
  auto body = read_body(*response, kMaxReplyBytes);
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_reply<PluginVersion>(*body, deserialize_plugin_version_from_json);
}

std::expected<std::string, Error> download_plugin_archive(const quib::api::ApiClient& client, std::string_view base,
                                                          const PluginVersion& version, std::uint64_t max_bytes) {
  api_log().info("Downloading plugin: {} {}", version.name, version.version);
  // Only the name and version of the record are used: the address is built from base, so
  // version.url plays no part and the scheme rule applies as for the other requests.
  auto url = plugin_api_url(base, "/" + path_of_name(version.name) + "/download?version=" +
                                      http::form_urlencode(version.version));
  if (!url) return std::unexpected(std::move(url.error()));
  auto response = exchange(client, "GET", *url, std::nullopt);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    api_log().warn("Failed to download plugin: {} {}", version.name, version.version);
    return std::unexpected(api_error(*response, *url));
  }
  api_log().info("Downloaded plugin: {}", http::redacted_url(*url));
  // The archive is held whole in memory, so max_bytes, set by the caller in place of the
  // kMaxReplyBytes used for JSON replies, also bounds the memory it takes. The string carries raw
  // bytes, not text.
  return read_body(*response, max_bytes);
}

}  // namespace quib::plugins::api
