// Installing and removing plugins: from the plugin registry (look the version up, download its
// archive, check its SHA-256, unpack it, load it, record it), from a directory on this disk, and
// the uninstall. Stored records and loaded plugins stay in step: a record is written only once
// its plugin is loaded (a plugin whose boot reply was not boot_response counts as loaded: it is
// listed), and deleted only once its plugin is unloaded; a registry install replaces the
// plugin's files only when the new ones are unpacked whole, and puts the old ones back when the
// new plugin does not load. Installs and uninstalls of one directory run one at a time.
// Log target quib_plugins::install.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/models/plugin.hpp"
#include "quib/models/change.hpp"
#include "quib/plugins/error.hpp"
#include "quib/plugins/events_registry.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::api {
class ApiClient;
}

namespace quib::plugins::install {

struct ArchiveLimits {
  std::uint64_t max_extracted_bytes = 256ull << 20;  // all entries together, decompressed
  std::uint64_t max_entries = 20000;
};

// The directory a registry name installs to, relative to the installed-plugins directory (a
// scoped name "@scope/name" nests one level). PluginErr for an empty name and for one with a
// root, a drive, a backslash, an empty, "." or ".." component: such a name would reach outside.
[[nodiscard]] std::expected<std::filesystem::path, Error> install_path_of(std::string_view name);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Unpacks the zip archive `bytes` into the new directory `into` (created here; IoErr when it
// cannot be). ZipError for an unreadable archive or entry, an entry whose path is absolute, has
// a drive, a backslash or a ".." component, an entry that is a link or anything but a file or
// directory, two entries of one path, and past the limits. On failure `into` is left partly
// filled for the caller to remove.
[[nodiscard]] std::expected<void, Error> extract_plugin_archive(std::string_view bytes,
                                                                const std::filesystem::path& into,
                                                                const ArchiveLimits& limits = {});

// Installs `name` (at `version`, or the registry's choice) from the registry at `registry_url`
// into the installed-plugins directory, records it (source registry, update source background)
// and loads it. `client` is used on the manager's blocking pool and must outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<PluginVersion, Error>> download_and_install(
    PluginManager manager, models::QueryManager& queries, const quib::api::ApiClient& client,
    std::string registry_url, PluginContext context, std::string name, std::optional<std::string> version,
    ArchiveLimits limits = {});

// Loads the plugin in `directory` (the text as given) and then records it, enabled, with source
// filesystem: the stored record, or the load's error with nothing stored.
[[nodiscard]] boost::asio::awaitable<std::expected<models::Plugin, Error>> install_from_directory(
    PluginManager manager, models::QueryManager& queries, PluginContext context, std::string directory,
    models::UpdateSource source);

// Unloads the plugin of the record `plugin_id` (when loaded), then deletes the record and gives
// it back. Its files stay. A plugin that does not stop keeps its record and is loaded afresh,
// so a failed uninstall leaves it working.
[[nodiscard]] boost::asio::awaitable<std::expected<models::Plugin, Error>> uninstall(
    PluginManager manager, models::QueryManager& queries, PluginContext context, std::string plugin_id,
    models::UpdateSource source);

}  // namespace quib::plugins::install
