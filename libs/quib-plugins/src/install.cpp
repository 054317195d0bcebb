// The three ways a plugin's record and its loaded handle change together: the registry install,
// the install from a directory, and the uninstall. Each holds the directory's lock from its first
// step to its last; the blocking steps (registry requests, unpacking, moving directories, the
// database) run on the manager's blocking pool.
#include "quib/plugins/install.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "blocking.hpp"
#include "quib/checks/checks.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugins/log.hpp"
#include "quib/plugins/registry_api.hpp"

namespace quib::plugins::install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A name beside `target` for a directory on its way in or out; it starts with a dot, so it is
// never one of the installed plugins.
fs::path sibling_of(const fs::path& target, std::string_view role) {
  std::random_device device;
  return target.parent_path() / fmt::format(".{}-{}-{:08x}", target.filename().string(), role, device());
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Exchanges two directory entries in one step (Linux renameat2), so the plugin's directory is
// never missing, whenever the program is stopped.
std::error_code exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::system_category()};
}

// Where an install's files are while it runs: the old directory, if there was one, under a
// name beside the new one until the new plugin has loaded and been recorded.
struct Swap {
  fs::path target;
  std::optional<fs::path> previous;  // the old directory, exchanged out of place

  // The old files back in place of the new ones.
  void restore() const {
    if (!previous) {
      remove_quietly(target);
      return;
    }
    if (auto ec = exchange(*previous, target)) {
      install_log().error("Failed to put back the plugin directory {}: {}", target.string(), ec.message());
      return;
    }
    remove_quietly(*previous);
  }
  void commit() const {
    if (previous) remove_quietly(*previous);
  }
};

// What an install stopped half-way (the program killed) left beside `target`: its unpacked or
// replaced copies. The plugin's own directory is complete either way.
void remove_leftovers(const fs::path& target) {
  std::error_code ec;
  const std::string leaf = target.filename().string();
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + leaf + "-new-") || name.starts_with("." + leaf + "-previous-")) {
      remove_quietly(entry.path());
    }
  }
}

// The fresh directory `unpacked` takes the place of `target`, whose old contents are kept aside.
std::expected<Swap, Error> swap_in(const fs::path& unpacked, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(unpacked, target, ec);
    if (ec) return std::unexpected(Error::io(ec));
    return Swap{target, std::nullopt};
  }
  if (auto failed = exchange(unpacked, target)) return std::unexpected(Error::io(failed));
  // `unpacked` now names the old directory.
  fs::path aside = sibling_of(target, "previous");
  fs::rename(unpacked, aside, ec);
  return Swap{target, ec ? unpacked : aside};
}

// Loads `record` in place of whatever handle its directory has. A failed load lists nothing,
// except a boot reply that was not boot_response: that plugin is listed, and the error is the
// caller's to pass on after recording it.
struct Loaded {
  std::optional<PluginHandle> previous;  // the handle the directory had before
  std::optional<Error> boot_error;       // UnknownEventErr
};

asio::awaitable<std::expected<Loaded, Error>> load(const PluginManager& manager, const PluginContext& context,
                                                   const models::Plugin& record) {
  Loaded loaded{manager.get_plugin_by_dir(record.directory), std::nullopt};
  auto adding = manager.add_plugin_by_dir(context, record);
  auto added = co_await std::move(adding);
  if (!added) {
    if (added.error().kind() != ErrorKind::UnknownEventErr) co_return std::unexpected(std::move(added.error()));
    loaded.boot_error = std::move(added.error());
  }
  co_return loaded;
}

// Takes a plugin loaded by an install out again after its record could not be written, and
// loads the one it replaced, if any, from `previous_record`.
asio::awaitable<void> unload_new(const PluginManager& manager, const PluginContext& context,
                                 const std::string& directory, const Loaded& loaded) {
  if (auto fresh = manager.get_plugin_by_dir(directory)) {
    auto removing = manager.remove_plugin_by_dir(context, *fresh);
    auto removed = co_await std::move(removing);
    if (!removed) install_log().warn("Failed to unload plugin {}: {}", directory, removed.error().debug());
  }
  if (!loaded.previous) co_return;
  models::Plugin previous;
  previous.directory = directory;
  previous.enabled = loaded.previous->enabled();
  auto adding = manager.add_plugin_by_dir(context, previous);
  auto added = co_await std::move(adding);
  if (!added) install_log().warn("Failed to load plugin {} again: {}", directory, added.error().debug());
}

asio::awaitable<std::expected<models::Plugin, Error>> store(const PluginManager& manager,
                                                            models::QueryManager& queries, models::Plugin record,
                                                            models::UpdateSource source) {
  auto writing = on_blocking(manager.blocking_executor(), [&]() {
    return queries.with_tx([&](models::ClientDb& db) { return models::upsert_plugin(db, record, source); });
  });
  auto stored = co_await std::move(writing);
  if (!stored) co_return std::unexpected(Error::db(stored.error()));
  co_return std::move(*stored);
}

}  // namespace

asio::awaitable<std::expected<PluginVersion, Error>> download_and_install(
    PluginManager manager, models::QueryManager& queries, const quib::api::ApiClient& client, std::string registry_url,
    PluginContext context, std::string name, std::optional<std::string> version, ArchiveLimits limits) {
  install_log().info("Installing plugin {} {}", name, version.value_or(""));
  auto relative = install_path_of(name);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  const fs::path target = manager.installed_plugin_dir() / *relative;
  const std::string directory = target.string();
  auto locking = manager.lock_plugin_dir(directory);
  const auto held = co_await std::move(locking);
  const auto& blocking = manager.blocking_executor();

  // From the registry, which may take its time: on no thread the database needs.
  std::optional<std::expected<std::pair<PluginVersion, std::string>, Error>> fetched;
  auto fetching = manager.run_outside([&] {
    fetched.emplace([&]() -> std::expected<std::pair<PluginVersion, std::string>, Error> {
      auto found = api::get_plugin_version(client, registry_url, name, version);
      if (!found) return std::unexpected(std::move(found.error()));
      auto archive = api::download_plugin_archive(client, registry_url, *found);
      if (!archive) return std::unexpected(std::move(archive.error()));
      return std::pair{std::move(*found), std::move(*archive)};
    }());
  });
  co_await std::move(fetching);
  QUIB_CHECK(fetched.has_value());
  if (!*fetched) co_return std::unexpected(std::move(fetched->error()));
  PluginVersion& found = (*fetched)->first;
  const std::string& archive = (*fetched)->second;

  const std::string checksum = sha256_hex(archive);
  if (checksum != found.checksum) {
    co_return std::unexpected(
        Error::plugin(fmt::format("Checksum mismatch {}b {} != {}", archive.size(), checksum, found.checksum)));
  }
  install_log().info("Checksum matched {}", checksum);

  // Unpacked beside the plugin's directory and moved into its place only once whole: a broken
  // archive leaves the installed plugin as it was.
  auto unpacking = on_blocking(blocking, [&]() -> std::expected<Swap, Error> {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::io(ec));
    remove_leftovers(target);
    const fs::path unpacked = sibling_of(target, "new");
    auto extracted = extract_plugin_archive(archive, unpacked, limits);
    if (!extracted) {
      remove_quietly(unpacked);
      return std::unexpected(std::move(extracted.error()));
    }
    return swap_in(unpacked, target);
  });
  auto swapped = co_await std::move(unpacking);
  if (!swapped) co_return std::unexpected(std::move(swapped.error()));
  install_log().info("Extracted plugin {} to {}", found.id, directory);

  models::Plugin record;
  record.id = found.id;
  record.directory = directory;
  record.url = found.url;
  record.enabled = true;
  record.source = models::PluginSource::Registry;
  record.checked_at = models::now_utc();
  auto loading = load(manager, context, record);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // The new plugin did not load: the old files go back, and the old plugin, never unlisted,
    // keeps running.
    auto restoring = on_blocking(blocking, [&] { swapped->restore(); });
    co_await std::move(restoring);
    co_return std::unexpected(std::move(loaded.error()));
  }
  auto storing = store(manager, queries, record, models::UpdateSourceBackground{});
  auto stored = co_await std::move(storing);
  if (!stored) {
    auto unloading = unload_new(manager, context, directory, *loaded);
    co_await std::move(unloading);
    auto restoring = on_blocking(blocking, [&] { swapped->restore(); });
    co_await std::move(restoring);
    co_return std::unexpected(std::move(stored.error()));
  }
  auto committing = on_blocking(blocking, [&] { swapped->commit(); });
  co_await std::move(committing);
  if (loaded->boot_error) co_return std::unexpected(std::move(*loaded->boot_error));
  install_log().info("Installed plugin {} to {}", found.id, directory);
  co_return std::move(found);
}

asio::awaitable<std::expected<models::Plugin, Error>> install_from_directory(PluginManager manager,
                                                                              models::QueryManager& queries,
                                                                              PluginContext context,
                                                                              std::string directory,
                                                                              models::UpdateSource source) {
  auto locking = manager.lock_plugin_dir(directory);
  const auto held = co_await std::move(locking);
  models::Plugin record;
  record.directory = directory;
  record.enabled = true;
  record.source = models::PluginSource::Filesystem;
  // Recorded before it loads: a directory that does not load (no package.json, a plugin that
  // does not boot) keeps its enabled record and is loaded again at the next start or reload.
  auto storing = store(manager, queries, record, source);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto loading = load(manager, context, *stored);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (loaded->boot_error) co_return std::unexpected(std::move(*loaded->boot_error));
  co_return std::move(*stored);
}

asio::awaitable<std::expected<models::Plugin, Error>> uninstall(PluginManager manager, models::QueryManager& queries,
                                                                PluginContext context, std::string plugin_id,
                                                                models::UpdateSource source) {
  const auto& blocking = manager.blocking_executor();
  auto reading = on_blocking(blocking, [&]() -> std::expected<models::Plugin, models::ModelError> {
    auto db = queries.connect();
    if (!db) return std::unexpected(std::move(db.error()));
    return models::get_plugin(*db, plugin_id);
  });
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(Error::db(record.error()));
  auto locking = manager.lock_plugin_dir(record->directory);
  const auto held = co_await std::move(locking);

  // Unloaded first: a plugin that does not stop keeps its record, so the two never disagree.
  const auto handle = manager.get_plugin_by_dir(record->directory);
  if (handle) {
    auto removing = manager.remove_plugin_by_dir(context, *handle);
    auto removed = co_await std::move(removing);
    if (!removed) {
      // A failed stop may have stopped it half (a dispose() that did not finish, which the
      // runtime ends all the same): the plugin that keeps its record is loaded afresh.
      auto adding = manager.add_plugin_by_dir(context, *record);
      auto added = co_await std::move(adding);
      if (!added) install_log().warn("Failed to load plugin {} again: {}", record->directory, added.error().debug());
      co_return std::unexpected(std::move(removed.error()));
    }
  }
  auto deleting = on_blocking(blocking, [&]() {
    return queries.with_tx([&](models::ClientDb& db) { return models::delete_plugin_by_id(db, plugin_id, source); });
  });
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    // The record stays, so its plugin comes back too.
    if (handle) {
      auto adding = manager.add_plugin_by_dir(context, *record);
      auto added = co_await std::move(adding);
      if (!added) install_log().warn("Failed to load plugin {} again: {}", record->directory, added.error().debug());
    }
    co_return std::unexpected(Error::db(deleted.error()));
  }
  co_return std::move(*deleted);
}

}  // namespace quib::plugins::install
