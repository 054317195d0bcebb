// The platform's updater: the check's exchange with the update service, the verified download
// and the staging install. Minisign's formats are read here; libsodium does the cryptography.
#include "quib/app_client/updater.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/codec/date_time.hpp"
#include "quib/crypto/format.hpp"
#include "quib/files/atomic_write.hpp"
#include "quib/http/body.hpp"
#include "quib/http/client.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/transaction.hpp"
#include "quib/http/url.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::updater {
namespace {

// The logger is a function-local static, so it is looked up once, on the first call, rather than
// while the program's globals are being built.
spdlog::logger& log() {
  static const auto logger = quib::log::logger("quib_app_client::updater");
  return *logger;
}

UpdaterError error(std::string text) { return {std::move(text)}; }

// The search resumes after the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A status without a known reason phrase still gives a readable text, with "<unknown status code>"
// after the number.
std::string status_text(std::uint16_t status) {
  return std::to_string(status) + " " + http::status_reason(status).value_or("<unknown status code>");
}

// `body` is filled only for a 2xx status; for the rest the caller has the status alone to go by.
struct Fetched {
  std::uint16_t status = 0;
  std::string body;
};

// One GET through the updater's own client: its User-Agent, the settings' headers and proxy, a
// time limit, and a cap on what is kept of the body.
std::expected<Fetched, UpdaterError> get(const UpdaterSettings& settings, const std::string& url,
                                         std::string_view accept, std::chrono::milliseconds timeout) {
  http::HttpConnectionOptions options;
  if (settings.proxy) options.proxy = http::ProxyEnabled{*settings.proxy, *settings.proxy, "", {}};
  auto built = http::build_client(options);
  if (!built) return std::unexpected(error(built.error().message()));
  http::SendableHttpRequest request;
  request.url = url;
  request.method = "GET";
  request.headers = settings.headers;
  request.headers.emplace_back("Accept", std::string(accept));
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.timeout = timeout;
  request.follow_redirects = true;
  // The transaction holds a plain pointer to this sender, so the sender has to stay alive until
  // execute() has returned.
  http::ClientSender sender(built->client);
  http::TransactionOptions transaction;
  transaction.sender = &sender;
  auto response = http::execute(transaction, std::move(request), http::CancelSignal{}, nullptr);
  if (!response) return std::unexpected(error(response.error().message()));
  // An answer outside 200 to 299 is not an error here. It returns with its status and an empty
  // body, because check() moves on to the next endpoint while download() gives up.
  Fetched fetched{response->status, {}};
  if (response->status < 200 || response->status > 299) return fetched;
  auto reader = response->body_reader();
  if (!reader) return std::unexpected(error(reader.error().message()));
  std::string chunk(64 * 1024, '\0');
  while (true) {
    auto n = (*reader)->read(chunk);
    if (!n) return std::unexpected(error(n.error()));
    if (*n == 0) break;
    // Tested before the append, so the kept body never exceeds the cap; a body of exactly
    // kMaxDownloadBytes still passes. The length is counted from the bytes read, not taken from a
    // header.
    if (fetched.body.size() + *n > kMaxDownloadBytes) {
      return std::unexpected(error("the response is larger than " + std::to_string(kMaxDownloadBytes) + " bytes"));
    }
    fetched.body.append(chunk.data(), *n);
  }
  return fetched;
}

// ---- semantic versions ----

struct Version {
  // `pre` holds the dot-separated pre-release identifiers in order: "1.2.0-beta.3" gives 1, 2, 0
  // and {"beta", "3"}. It is empty for a plain release. Build metadata is not kept.
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Reads a whole decimal number as semantic versioning writes it. "0" and "10" pass; an empty text,
// a leading zero as in "01", a trailing letter as in "12a" and a value beyond 64 bits all give
// nullopt.
std::optional<std::uint64_t> numeric(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata goes first, because it may contain a dash of its own: in "1.2.3+a-b" that dash
  // must not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    while (true) {
      auto dot = pre.find('.');
      std::string_view part = pre.substr(0, dot);
      // Refuses an empty identifier, so "1.2.3-", "1.2.3-a..b" and "1.2.3-a." are not versions.
      if (part.empty()) return std::nullopt;
      version.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = numeric(core.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return version;
}

// Two numbers compare by value, so "2" sorts before "10"; as text they would sort the other way
// round. Two non-numeric identifiers compare byte by byte.
int compare_identifiers(const std::string& a, const std::string& b) {
  auto na = numeric(a), nb = numeric(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numeric identifiers sort before alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// ---- the release description ----

// RFC 3339: a date-time and a zone, "Z" or an offset.
bool is_rfc3339(std::string_view text) {
  // `zone` becomes the index where the zone starts. "2024-05-01T10:00:00+02:00" has 25 characters,
  // so its six-character offset starts at 19 and the date-time before it is what gets parsed.
  std::size_t zone = 0;
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    zone = text.size() - 1;
  } else if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
             text[text.size() - 3] == ':') {
    zone = text.size() - 6;
  } else {
    return false;
  }
  // The length test comes first because it guards the read of text[10]. It also turns away a date
  // without a time.
  return text.size() > 10 && text[10] == 'T' && codec::parse_date_time(text.substr(0, zone)).has_value();
}

// Turns an update service's JSON into a FoundUpdate. An empty optional means a well-formed release
// that is not newer than the running version; an error means a reply that can't be used, after
// which check() tries the next endpoint.
std::expected<std::optional<FoundUpdate>, UpdaterError> read_release(const UpdaterSettings& settings,
                                                                    const std::string& body) {
  // Parsing is asked not to throw: malformed JSON comes back as a discarded value, which the next
  // test turns into an error.
  auto reply = codec::Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    return std::unexpected(error("the update service's reply is not a JSON object"));
  }
  // A member of the wrong type counts as missing, so a numeric "version" falls through to "name"
  // just as an absent one does.
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    auto found = reply.find(key);
    if (found == reply.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto version_text = text_member("version");
  if (!version_text) version_text = text_member("name");
  if (!version_text) return std::unexpected(error("the `version` field was not set on the updater response"));
  std::string version = *version_text;
  // Strips each leading "v", so "v1.4.0" becomes "1.4.0". A text of nothing but "v" becomes empty
  // and is refused by the parse below. The error quotes the text as it was received.
  version.erase(0, version.find_first_not_of('v'));
  if (!parse_version(version)) return std::unexpected(error("invalid value for `version`: " + *version_text));
  // The date is only checked here; it stays available in the reply stored with the update. An
  // absent or null date is accepted.
  if (auto date = reply.find("pub_date"); date != reply.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>())) {
      return std::unexpected(error("invalid value for `pub_date`: " + date->dump()));
    }
  }

  FoundUpdate update;
  update.version = version;
  // Two reply forms are read: a `platforms` object with an entry for each platform, or `url` and
  // `signature` at the top level. Once `platforms` is present and not null, a missing entry is an
  // error and the top-level members are not consulted.
  if (auto platforms = reply.find("platforms"); platforms != reply.end() && !platforms->is_null()) {
    // The executable carries no installer mark, so only "<target>-<arch>" is looked for.
    const std::string key = std::string(kTarget) + "-" + std::string(kArch);
    // A `platforms` that is not an object takes the end iterator, so it ends in the same "was not
    // found" error as a missing key.
    auto entry = platforms->is_object() ? platforms->find(key) : platforms->end();
    if (entry == platforms->end() || !entry->is_object()) {
      return std::unexpected(error("the platform `" + key + "` was not found on the response `platforms` object"));
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
      return std::unexpected(error("the platform `" + key + "` has no `url` and `signature`"));
    }
    update.download_url = url->get<std::string>();
    update.signature = signature->get<std::string>();
  } else {
    auto url = text_member("url");
    if (!url) return std::unexpected(error("the `url` field was not set on the updater response"));
    auto signature = text_member("signature");
    if (!signature) return std::unexpected(error("the `signature` field was not set on the updater response"));
    update.download_url = *url;
    update.signature = *signature;
  }
  // Both tests are needed: parsing checks the form of the URL, and the prefix limits the scheme.
  // The error shows the URL only in its redacted form.
  if (auto parsed = http::parse_url(update.download_url); !parsed ||
      !(update.download_url.starts_with("http://") || update.download_url.starts_with("https://"))) {
    return std::unexpected(error("the download URL is not an http or https URL: " + http::redacted_url(update.download_url)));
  }
  // The comparison comes after the checks on the URL and signature, so a malformed reply is
  // reported as an error even when its version is not newer.
  const auto order = compare_versions(update.version, settings.current_version);
  // The release's version parsed above, so `order` is empty only if the running version doesn't
  // parse, which UpdaterBuilder::build() rules out. An equal or older release counts as no update.
  if (!order || *order <= 0) return std::optional<FoundUpdate>();
  // Moved last, since `text_member` and the iterators above refer into `reply`.
  update.reply = std::move(reply);
  // The settings travel with the update, so download() uses the same headers, proxy and public key
  // as the check that found it.
  update.settings = settings;
  return std::optional<FoundUpdate>(std::move(update));
}

// ---- minisign ----

// Line `index` of a minisign file (line 0 is its untrusted comment), without its line end.
std::expected<std::string, UpdaterError> line_of(std::string_view text, std::size_t index, std::string_view what) {
  // Skips `index` line ends to find the start of the line. Running out of them is an error, but a
  // last line without a line end is accepted, as `substr` stops at the end of the text.
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) return std::unexpected(error("the " + std::string(what) + " is incomplete"));
    start = end + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Nothing is checked here; the endpoints and the version are examined in build().
UpdaterBuilder::UpdaterBuilder(std::vector<std::string> endpoints, std::string pubkey, std::string current_version) {
  settings_.endpoints = std::move(endpoints);
  settings_.pubkey = std::move(pubkey);
  settings_.current_version = std::move(current_version);
}

// Both checks run before anything is stored, so a refused header leaves the settings as they were.
std::expected<void, UpdaterError> UpdaterBuilder::add_header(std::string name, std::string value) {
  if (!http::is_valid_header_name(name)) return std::unexpected(error("invalid header name: " + name));
  if (!http::is_valid_header_value(value)) return std::unexpected(error("invalid header value for " + name));
  settings_.headers.emplace_back(std::move(name), std::move(value));
  return {};
}

// Returns a copy of the settings, so the builder can take more headers and build again.
std::expected<UpdaterSettings, UpdaterError> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return std::unexpected(error("no update endpoint is configured"));
  for (const auto& endpoint : settings_.endpoints) {
    if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://")) {
      return std::unexpected(error("the update endpoint is not an http or https URL: " + http::redacted_url(endpoint)));
    }
  }
  // Comparing the version with itself is a parse test: the result is 0 for a valid version and
  // empty for one that doesn't parse.
  if (!compare_versions(settings_.current_version, settings_.current_version)) {
    return std::unexpected(error("the running version is not a semantic version: " + settings_.current_version));
  }
  return settings_;
}

std::string encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    // "+" is escaped because many servers read it as a space in a query: "1.2.0+7" becomes
    // "1.2.0%2B7". Control characters and bytes outside ASCII are escaped too.
    if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '+') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Fills the placeholders of an endpoint template; an endpoint without placeholders comes back
// unchanged.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", encode_version(current_version)},
      {"target", std::string(kTarget)},
      {"arch", std::string(kArch)},
      {"bundle_type", "unknown"},
  };
  for (const auto& [name, value] : values) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    // The same placeholder with its braces percent-encoded, as it looks after the template has
    // passed through a URL encoder.
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

// Gives -1, 0 or 1 in semantic version order, or nullopt if either text is not a version. Versions
// that differ only in build metadata compare equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  const auto core_a = std::tie(va->major, va->minor, va->patch);
  const auto core_b = std::tie(vb->major, vb->minor, vb->patch);
  if (core_a != core_b) return core_a < core_b ? -1 : 1;
  // A version with a pre-release sorts before the same version without one.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  // The first differing identifier decides: "1.0.0-beta.2" sorts before "1.0.0-beta.10".
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the shorter list sorts first: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  return va->pre.size() == vb->pre.size() ? 0 : va->pre.size() < vb->pre.size() ? -1 : 1;
}

// Asks the endpoints in order and stops at the first usable answer, including one that says there
// is no update. Failures are passed over, and only the last one is returned if no endpoint gives
// an answer.
std::expected<std::optional<FoundUpdate>, UpdaterError> check(const UpdaterSettings& settings) {
  std::optional<UpdaterError> last;
  for (const auto& endpoint : settings.endpoints) {
    const std::string url = fill_endpoint(endpoint, settings.current_version);
    auto fetched = get(settings, url, "application/json", settings.check_timeout);
    if (!fetched) {
      log().warn("Update endpoint {} failed: {}", http::redacted_url(url), fetched.error().text);
      last = fetched.error();
      continue;
    }
    // 204 is the service's way to say there is nothing newer. It has to be handled before
    // read_release(), which would refuse the empty body.
    if (fetched->status == 204) return std::optional<FoundUpdate>();
    if (fetched->status < 200 || fetched->status > 299) {
      log().warn("Update endpoint {} answered {}", http::redacted_url(url), status_text(fetched->status));
      last = error("the update service answered " + status_text(fetched->status));
      continue;
    }
    auto release = read_release(settings, fetched->body);
    if (!release) {
      last = release.error();
      continue;
    }
    return release;
  }
  // The fallback text applies when `endpoints` is empty, as the loop then never sets `last`.
  return std::unexpected(last.value_or(error("no update endpoint gave a release")));
}

std::expected<void, UpdaterError> verify_signature(std::string_view bytes, std::string_view signature,
                                                   std::string_view pubkey) {
  if (sodium_init() < 0) return std::unexpected(error("the signature library could not start"));
  // Key and signature arrive as base64 of a whole minisign file, whose own lines hold base64
  // again, hence the two rounds of decoding for each.
  auto key_file = crypto::base64_decode(pubkey);
  if (!key_file) return std::unexpected(error("the public key is not base64: " + key_file.error()));
  auto key_line = line_of(*key_file, 1, "public key");
  if (!key_line) return std::unexpected(key_line.error());
  auto key = crypto::base64_decode(*key_line);
  // The 42 bytes are a two-byte algorithm mark, an eight-byte key id and the 32-byte Ed25519
  // public key, which is why the key is read from offset 10 below.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return std::unexpected(error("the public key is not a minisign public key"));
  }
  auto signature_file = crypto::base64_decode(signature);
  if (!signature_file) return std::unexpected(error("the signature is not base64: " + signature_file.error()));
  auto signature_line = line_of(*signature_file, 1, "signature");
  auto comment_line = line_of(*signature_file, 2, "signature");
  auto global_line = line_of(*signature_file, 3, "signature");
  if (!signature_line || !comment_line || !global_line) return std::unexpected(error("the signature is incomplete"));
  auto sig = crypto::base64_decode(*signature_line);
  auto global = crypto::base64_decode(*global_line);
  // The 74 bytes are the algorithm mark, the key id and a 64-byte signature. "Ed" signs the file
  // itself and "ED" signs its hash, so both marks are accepted. The global signature is a bare 64
  // bytes.
  if (!sig || sig->size() != 74 || (sig->substr(0, 2) != "Ed" && sig->substr(0, 2) != "ED") || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::unexpected(error("the signature is not a minisign signature"));
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!comment_line->starts_with(kTrusted)) return std::unexpected(error("the signature has no trusted comment"));
  // Comparing key ids gives a clearer error for a signature from another key; the proof itself is
  // the cryptographic check below.
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return std::unexpected(error("the signature was made with another key"));
  }
  const auto* public_key = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* signed_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string message(bytes);
  // In the prehashed form the signed message is the 64-byte BLAKE2b digest of the file, so the
  // digest replaces the file's bytes before the check.
  if (sig->substr(0, 2) == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(signed_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key) != 0) {
    return std::unexpected(error("the signature does not match the downloaded file"));
  }
  // The trusted comment is signed together with the signature.
  std::string global_message = sig->substr(10, 64) + comment_line->substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), public_key) != 0) {
    return std::unexpected(error("the signature's trusted comment does not match"));
  }
  return {};
}

// The body is handed out only after its signature has been verified against the key in the
// update's settings. On any failure the caller gets an error and no bytes.
std::expected<std::string, UpdaterError> download(const FoundUpdate& update) {
  auto fetched = get(update.settings, update.download_url, "application/octet-stream", update.settings.download_timeout);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status < 200 || fetched->status > 299) {
    return std::unexpected(error("Download request failed with status: " + status_text(fetched->status)));
  }
  if (auto verified = verify_signature(fetched->body, update.signature, update.settings.pubkey); !verified) {
    return std::unexpected(verified.error());
  }
  // Moved, as the body may be as large as the download cap and a copy would hold it in memory
  // twice.
  return std::move(fetched->body);
}

// Only places the bytes in the staging directory and returns the file's path; it neither runs the
// file nor checks the signature, which download() has done. Version "1.4.0" is staged as
// "quib-1.4.0".
std::expected<std::filesystem::path, UpdaterError> install(const FoundUpdate& update, std::string_view bytes,
                                                          const std::filesystem::path& staging_dir) {
  std::error_code ec;
  // A directory that already exists is not an error, so staging again into the same place works.
  std::filesystem::create_directories(staging_dir, ec);
  if (ec) return std::unexpected(error("cannot create " + staging_dir.string() + ": " + ec.message()));
  const std::filesystem::path target = staging_dir / ("quib-" + update.version);
  if (auto written = files::atomic_write(target, bytes); !written) {
    return std::unexpected(error("cannot stage the update at " + target.string() + ": " + written.error().message()));
  }
  log().info("Staged update {} at {}", update.version, target.string());
  return target;
}

}  // namespace quib::app_client::updater
