// The built-in configuration: the product's identity and version, the front end's location, the
// asset scope, the bundle icons and the settings of the deep-link and updater add-ons, plus the
// package information and the installation kind the updater reports. Built from constants (the
// installation kind from the executable's path); the values the maker supplies (identifier,
// update host, updater key, authors) are build settings (CMake cache variables) with defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quib::permissions {
class Authority;
}

namespace quib::app_client {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with decimal numbers without leading zeros.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> asset_scope_allow;
  std::vector<std::string> icons;
  std::string licence;
  std::vector<std::string> deep_link_schemes;
  std::string update_endpoint;
  std::string updater_pubkey;
  std::string notifications_url;  // the notification service's base
  std::string feedback_page_url;  // the page the menu's feedback item opens
  // The add-on settings map as JSON text: {"deep-link":{...},"updater":{...}}.
  std::string addon_settings_json;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  // The permission model the shell enforces: the catalogue and the front end's grants and scopes.
  std::shared_ptr<const permissions::Authority> permissions;
};

inline constexpr std::string_view kProductName = "Quib";
inline constexpr std::string_view kVersion = "2026.9.1";

// The application identifier (reverse domain), which names the data directory and the key
// store's entries.
std::string_view app_identifier();

// Builds the context; fails only when a constant does not parse.
[[nodiscard]] std::expected<AppContext, std::string> generated_context();

// generated_context on a thread of its own with an 8 MiB stack, joined at once. Stops the
// program with "unable to create thread with 8MiB stack" or "failed to create the application
// context: ..." when that fails.
AppContext create_context();

// The update URL for one platform: the endpoint's {{target}}, {{arch}} and {{current_version}}
// replaced, nothing else changed.
std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view current_version);

// The installation kind sent to the update service: "nsis-machine" for an executable under the
// machine-wide program files folder, else "nsis" (also when the path is unknown).
std::string install_kind();
std::string install_kind_for(std::string_view executable_path);

}  // namespace quib::app_client
