// The plugin registry's client: search, the update check, one version's record and its archive.
// The registry is the maker's web service under a base URL ending in /api/v1/plugins; every
// request URL is that base followed by a path. Only https is spoken to it (plain http only to a
// loopback address, for a registry run on this machine), and that holds for the URL a redirect
// ends at too. The calls block on the caller's thread; the client is the one for the maker's
// web services (quib::api), which adds its User-Agent and Accept headers. Log target
// quib_plugins::api.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/plugin.hpp"
#include "quib/plugins/error.hpp"
#include "quib/plugins/events_registry.hpp"

namespace quib::api {
class ApiClient;
}

namespace quib::plugins::api {

// The maker's registry, used when no other base URL is configured.
inline constexpr std::string_view kDefaultRegistryUrl = "https://api.quib.app/api/v1/plugins";

// Replies larger than this are refused unread (a search or version record is a few kilobytes).
inline constexpr std::uint64_t kMaxReplyBytes = 16ull << 20;
// Plugin archives larger than this are refused while they download.
inline constexpr std::uint64_t kMaxArchiveBytes = 64ull << 20;

// `base` followed by `path`, as the URL parser writes it. PluginErr when it does not parse as a
// URL, or when its scheme is neither https nor http to a loopback host.
[[nodiscard]] std::expected<std::string, Error> plugin_api_url(std::string_view base, std::string_view path);

// Name and version from the package.json of each record whose source is `registry`; a record
// whose package.json cannot be read is left out with a warning.
std::vector<PluginNameVersion> registry_plugin_versions(const std::vector<models::Plugin>& records);

// GET /search?query=... (form-encoded). The status is not looked at: any body that reads as a
// search reply is the answer. RequestError otherwise.
[[nodiscard]] std::expected<PluginSearchResponse, Error> search_plugins(const quib::api::ApiClient& client,
                                                                        std::string_view base,
                                                                        std::string_view query);

// POST /updates with the registry plugins' names and versions. ApiErr "{status} response to
// {url}" for a status outside 2xx; RequestError when the exchange or the reply fails.
[[nodiscard]] std::expected<PluginUpdatesResponse, Error> check_plugin_updates(
    const quib::api::ApiClient& client, std::string_view base, const std::vector<models::Plugin>& records);

// GET /{name}[?version=...]: the registry's record of one version.
[[nodiscard]] std::expected<PluginVersion, Error> get_plugin_version(const quib::api::ApiClient& client,
                                                                     std::string_view base, std::string_view name,
                                                                     const std::optional<std::string>& version);

// GET /{name}/download?version=... of the record's name and version: the archive's bytes, at
// most `max_bytes` (RequestError past that).
[[nodiscard]] std::expected<std::string, Error> download_plugin_archive(const quib::api::ApiClient& client,
                                                                        std::string_view base,
                                                                        const PluginVersion& version,
                                                                        std::uint64_t max_bytes = kMaxArchiveBytes);

}  // namespace quib::plugins::api
