// The desktop shell's updater, as this platform provides it: a check against the maker's update
// service, the download of a release's installer with its minisign signature verified (Ed25519
// through libsodium), and an installation that stages the verified file and reports where.
// Nothing here hands the program over to an installer, so the before-exit hook is kept for a
// shell that does and is not run when staging.
//
// Blocking: every network operation runs on the caller's thread (callers use the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/codec/json.hpp"

namespace quib::app_client::updater {

// The updater's own error; its text is what follows "Updater error: ".
struct UpdaterError {
  std::string text;
  const std::string& message() const { return text; }
};

// What the platform fills into an endpoint.
inline constexpr std::string_view kTarget = "windows";
inline constexpr std::string_view kArch = "x86_64";
// The updater component's product token, sent as its User-Agent.
inline constexpr std::string_view kUserAgent = "quib-updater/1.0.0";
// The largest installer a download keeps in memory.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}, {{bundle_type}}
  std::string pubkey;                  // base64 of a minisign public key file
  std::string current_version;
  Headers headers;                     // added to the check and the download
  std::optional<std::string> proxy;    // an absolute URL
  std::function<void()> before_exit;
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{300000};
};

// A newer release the service named.
struct FoundUpdate {
  std::string version;       // semantic version text, leading "v" dropped
  std::string download_url;
  std::string signature;     // base64 of a minisign signature file
  codec::Json reply;         // the whole release description
  UpdaterSettings settings;  // what the download needs: headers, proxy, key
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::vector<std::string> endpoints, std::string pubkey, std::string current_version);
  void set_proxy(std::string url) { settings_.proxy = std::move(url); }
  void set_before_exit(std::function<void()> hook) { settings_.before_exit = std::move(hook); }
  void set_timeouts(std::chrono::milliseconds check, std::chrono::milliseconds download) {
    settings_.check_timeout = check;
    settings_.download_timeout = download;
  }
  // Fails on a name or value HTTP does not allow.
  [[nodiscard]] std::expected<void, UpdaterError> add_header(std::string name, std::string value);
  // Fails without an endpoint, or with one that is not an http(s) URL.
  [[nodiscard]] std::expected<UpdaterSettings, UpdaterError> build() const;

 private:
  UpdaterSettings settings_;
};

// Asks each endpoint in turn: none when the service names no newer release (204, or a version
// not above the running one), the release otherwise, an error when no endpoint answers usably.
[[nodiscard]] std::expected<std::optional<FoundUpdate>, UpdaterError> check(const UpdaterSettings& settings);

// The installer's bytes, verified against the release's signature; nothing when the status is
// not a success ("Download request failed with status: 404 Not Found") or the bytes do not
// verify.
[[nodiscard]] std::expected<std::string, UpdaterError> download(const FoundUpdate& update);

// Checks `bytes` against a minisign signature (base64 of the .minisig text) and public key
// (base64 of the .pub text): prehashed (BLAKE2b-512) and legacy signatures, and the signature
// over the trusted comment.
[[nodiscard]] std::expected<void, UpdaterError> verify_signature(std::string_view bytes, std::string_view signature,
                                                                 std::string_view pubkey);

// Installs verified bytes: here they are staged as `staging_dir`/quib-<version>, written whole
// through a rename, and the path is returned.
[[nodiscard]] std::expected<std::filesystem::path, UpdaterError> install(const FoundUpdate& update,
                                                                        std::string_view bytes,
                                                                        const std::filesystem::path& staging_dir);

// The endpoint with its placeholders (plain and percent-encoded) filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);
// "+", controls, DEL and every byte beyond ASCII percent-encoded: 1.2.3+4 gives 1.2.3%2B4.
std::string encode_version(std::string_view version);

// Semantic-version order (build metadata ignored); none when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quib::app_client::updater
