// The plugin list: the handles, their adding (with the plugin's boot) and removing, the bundled
// directories and their merge with the stored records, the first load of all, and the locks on
// plugin directories being installed or removed.
#include "quib/plugins/manager.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "quib/plugins/async.hpp"
#include "blocking.hpp"
#include "manager_inner.hpp"
#include "quib/codec/codec.hpp"
#include "quib/plugins/log.hpp"

namespace quib::plugins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// "1.234s" or "12.5ms".
std::string elapsed_text(Clock::duration elapsed) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (ms >= 1000) return fmt::format("{:.3f}s", ms / 1000);
  return fmt::format("{:.1f}ms", ms);
}

// Whether `dir` is `base` or lies below it, component by component (so "/a/bc" is not under
// "/a/b"). A trailing separator adds no component.
bool lies_under(const fs::path& dir, const fs::path& base) {
  auto components = [](const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
      // Iterating a path with a trailing separator yields an empty last element, which would
      // otherwise count as a component and make "/a/b/" deeper than "/a/b".
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  const auto inner = components(dir);
  const auto outer = components(base);
  // An empty base contains nothing; without this test std::equal over zero components would put
  // every directory under it.
  if (outer.empty() || inner.size() < outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

// Whether a plugin directory is watched for changes: one outside the bundled and installed
// directories is a plugin being written.
bool watched(const ManagerConfig& config, const std::string& dir) {
  return !lies_under(dir, config.vendored_plugin_dir) && !lies_under(dir, config.installed_plugin_dir);
}

// Returns a copy, so callers can loop over it, and await inside the loop, without the lock while
// the list changes.
std::vector<PluginHandle> PluginManager::plugins() const {
  std::lock_guard lock(inner_->plugins_mutex);
  return inner_->plugins;
}

std::optional<PluginHandle> PluginManager::get_plugin_by_ref_id(std::string_view ref_id) const {
  std::lock_guard lock(inner_->plugins_mutex);
  // Plugins still booting are found here but not by the name and directory lookups below, which
  // see the finished list alone.
  for (const auto* list : {&inner_->plugins, &inner_->booting}) {
    for (const auto& plugin : *list) {
      if (plugin.ref_id() == ref_id) return plugin;
    }
  }
  return std::nullopt;
}

std::optional<PluginHandle> PluginManager::get_plugin_by_name(std::string_view name) const {
  std::lock_guard lock(inner_->plugins_mutex);
  for (const auto& plugin : inner_->plugins) {
    if (plugin.metadata().name == name) return plugin;
  }
  return std::nullopt;
}

std::optional<PluginHandle> PluginManager::get_plugin_by_dir(std::string_view dir) const {
  std::lock_guard lock(inner_->plugins_mutex);
  for (const auto& plugin : inner_->plugins) {
    if (plugin.dir() == dir) return plugin;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, Error>> PluginManager::add_plugin_by_dir(
    PluginContext context, models::Plugin record) const {
  manager_log().info("Adding plugin by dir {}", record.directory);
  auto& server = *inner_->server;
  // Held until the handle is listed: adds run one after another, and never beside a starting
  // connection.
  auto slot = co_await server.to_runtime_lock.lock();
  // Tested under the lock, because the sender may have come or gone while this coroutine waited
  // for it.
  if (!server.to_runtime_tx) co_return std::unexpected(Error::client_not_initialized());
  // The lambda borrows record and server by reference. That holds because the coroutine awaits it
  // right away, and its frame keeps both alive until then.
  auto creating = on_blocking(inner_->config.blocking, [&] {
    return PluginHandle::create(record.directory, record.enabled,
                                make_sender_cell(*server.to_runtime_tx, server.to_runtime_connection));
  });
  auto handle = co_await std::move(creating);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  bool booted = true;
  if (record.enabled) {
    // Found by its ref id while it boots: what its init asks of the core is answered.
    {
      std::lock_guard lock(inner_->plugins_mutex);
      inner_->booting.push_back(*handle);
    }
    struct Booted {
      Inner& inner;
      std::string ref_id;
      // A destructor does the unlisting so that it also happens when the boot fails and the
      // coroutine returns early, or when an exception passes through.
      ~Booted() {
        std::lock_guard lock(inner.plugins_mutex);
        std::erase_if(inner.booting, [this](const PluginHandle& h) { return h.ref_id() == ref_id; });
      }
    } listed_while_booting{*inner_, handle->ref_id()};
    auto booting = send_to_plugin_and_wait(
        context, *handle, make_payload(payload::BootRequest{{record.directory, watched(inner_->config, record.directory)}}),
        kBootTimeout);
    auto reply = co_await std::move(booting);
    // No usable reply leaves the plugin list as it was, so an earlier copy from this directory
    // stays listed and running.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A reply of another type is remembered, not returned yet: the new handle is still listed and
    // the old one stopped, and the error is reported at the very end.
    booted = std::holds_alternative<payload::BootResponse>(reply->payload);
  }

  // The old handles are moved out under the mutex and stopped after it is released, since a
  // std::mutex must not stay locked across a co_await.
  std::vector<PluginHandle> replaced;
  {
    std::lock_guard lock(inner_->plugins_mutex);
    auto& list = inner_->plugins;
    for (auto it = list.begin(); it != list.end();) {
      if (it->dir() == record.directory) {
        replaced.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.push_back(*handle);
  }
  slot.release();
  // The runtime still runs the replaced copy: stop it, so one directory never runs twice.
  for (const auto& old : replaced) {
    // A disabled plugin was listed without a boot request, so there is nothing to terminate.
    if (!old.enabled()) continue;
    auto stopping = send_to_plugin_and_wait(context, old, make_payload(payload::TerminateRequest{}),
                                            kTerminateTimeout);
    auto stopped = co_await std::move(stopping);
    // Only a warning: the new handle is already listed, and the old one can no longer be looked up
    // to try again.
    if (!stopped) {
      manager_log().warn("Failed to stop the replaced plugin {}: {}", old.dir(), stopped.error().message());
    }
  }
  if (!booted) co_return std::unexpected(Error::unknown_event());
  co_return std::expected<void, Error>{};
}

// The plugin is stopped first and unlisted last, so a plugin that did not confirm its stop remains
// in the list and the caller gets the error.
asio::awaitable<std::expected<void, Error>> PluginManager::remove_plugin_by_dir(
    PluginContext context, PluginHandle plugin) const {
  if (plugin.enabled()) {
    auto stopping = send_to_plugin_and_wait(context, plugin, make_payload(payload::TerminateRequest{}),
                                            kTerminateTimeout);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    // The runtime says why the plugin did not stop cleanly (its dispose() did not finish).
    if (const auto* refused = std::get_if<payload::ErrorResponse>(&stopped->payload)) {
      co_return std::unexpected(Error::plugin(refused->value.error));
    }
  }
  std::lock_guard lock(inner_->plugins_mutex);
  auto& list = inner_->plugins;
  // The search runs anew after the wait, as the list may have changed meanwhile. Matching by ref
  // id spares a newer handle for the same directory; finding nothing is a success.
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const PluginHandle& h) { return h.ref_id() == plugin.ref_id(); });
  if (found != list.end()) list.erase(found);
  co_return std::expected<void, Error>{};
}

std::filesystem::path PluginManager::bundled_plugin_dir() const {
  if (!inner_->config.dev_mode) return inner_->config.vendored_plugin_dir;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return inner_->config.vendored_plugin_dir;
  // The path goes two levels up from the working directory: from /w/apps/core it becomes
  // /w/plugins. If it cannot be resolved, the unresolved form is used.
  auto dev = fs::weakly_canonical(cwd / ".." / ".." / "plugins", ec);
  return ec ? cwd / ".." / ".." / "plugins" : dev;
}

asio::awaitable<std::expected<std::vector<std::string>, Error>> PluginManager::list_bundled_plugin_dirs() const {
  const fs::path dir = bundled_plugin_dir();
  manager_log().info("Loading bundled plugins from {}", codec::to_debug(dir.string()));
  auto listing = on_blocking(
      inner_->config.blocking, [dir]() -> std::expected<std::vector<std::string>, Error> {
        std::error_code ec;
        fs::directory_iterator entries(dir, ec);
        if (ec) return std::unexpected(Error::io(ec));
        std::vector<std::string> found;
        for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
          if (ec) break;  // a failing read ends the listing quietly
          std::error_code kind_error;
          // Plain files and entries whose kind cannot be read are skipped. The test follows links,
          // so a link to a directory counts as one.
          if (!entries->is_directory(kind_error) || kind_error) continue;
          std::string path = entries->path().string();
          if (is_excluded_plugin_dir(path)) continue;
          found.push_back(std::move(path));
        }
        return found;
      });
  auto listed = co_await std::move(listing);
  co_return listed;
}

asio::awaitable<std::vector<models::Plugin>> PluginManager::read_plugin_dirs(
    std::vector<models::Plugin> records) const {
  auto listing = list_bundled_plugin_dirs();
  auto bundled = co_await std::move(listing);
  // A failed listing becomes an empty one. The merge then drops the records whose source is
  // Bundled but keeps the others, so these plugins still load.
  if (!bundled) {
    manager_log().warn("Failed to read bundled plugin dirs for resolution: {}", bundled.error().debug());
    bundled = std::vector<std::string>{};
  }
  auto merging = on_blocking(inner_->config.blocking, [&] { return merge_plugin_dirs(std::move(records), *bundled); });
  auto merged = co_await std::move(merging);
  co_return merged;
}

// Leaves one record per plugin, newest first. The bundled list serves as a filter only: it drops
// stale bundled records and adds none for a directory that has no record.
std::vector<models::Plugin> merge_plugin_dirs(std::vector<models::Plugin> records,
                                              const std::vector<std::string>& bundled) {
  const std::set<std::string, std::less<>> bundled_set(bundled.begin(), bundled.end());
  auto rank = [](models::PluginSource source) {
    switch (source) {
      case models::PluginSource::Filesystem: return 3;
      case models::PluginSource::Registry: return 2;
      case models::PluginSource::Bundled: return 1;
    }
    return 0;
  };
  std::vector<std::string> order;  // keys in the order first met
  std::map<std::string, models::Plugin> by_key;
  for (auto& record : records) {
    if (record.source == models::PluginSource::Bundled && !bundled_set.contains(record.directory)) continue;
    auto metadata = read_package_json(record.directory);
    // Records are the same plugin when their package names match, whatever their directories.
    // Without readable metadata the directory stands in, under a prefix that keeps it apart from
    // ordinary names.
    std::string key = metadata ? metadata->name : "__dir__" + record.directory;
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      order.push_back(key);
      by_key.emplace(std::move(key), std::move(record));
      continue;
    }
    const int stored = rank(found->second.source);
    const int offered = rank(record.source);
    // Source outweighs age: a Registry record (2) beats a newer Bundled one (1). Within one source
    // the later created_at wins, and on a tie the first record met stays.
    if (offered > stored || (offered == stored && record.created_at > found->second.created_at)) {
      found->second = std::move(record);
    }
  }
  std::vector<models::Plugin> merged;
  merged.reserve(order.size());
  for (const auto& key : order) merged.push_back(std::move(by_key.at(key)));
  // The sort must be stable, so that records with equal created_at keep the order in which their
  // keys were first met.
  std::stable_sort(merged.begin(), merged.end(), [](const models::Plugin& a, const models::Plugin& b) {
    return a.created_at > b.created_at;
  });
  return merged;
}

// Brings the list in line with the records: everything listed is removed, then the merged records
// are added one by one. A failure is logged and collected as a pair of directory and message, and
// the loop goes on, so one broken plugin does not hold back the rest.
asio::awaitable<InitErrors> PluginManager::initialize_all_plugins(PluginContext context,
                                                                  std::vector<models::Plugin> records) const {
  manager_log().info("Initializing all plugins");
  const auto started = Clock::now();
  InitErrors errors;
  auto reading = read_plugin_dirs(std::move(records));
  auto to_load = co_await std::move(reading);
  // The loop walks a snapshot, because remove_plugin_by_dir erases from the real list. A plugin
  // that fails to stop stays listed, and an add for the same directory replaces it later.
  for (const auto& plugin : plugins()) {
    auto removing = remove_plugin_by_dir(context, plugin);
    auto removed = co_await std::move(removing);
    if (!removed) {
      manager_log().error("Failed to remove plugin {} {}", plugin.dir(), removed.error().debug());
      errors.emplace_back(plugin.dir(), removed.error().message());
    }
  }
  for (const auto& record : to_load) {
    auto adding = add_plugin_by_dir(context, record);
    auto added = co_await std::move(adding);
    if (!added) {
      manager_log().warn("Failed to add plugin {} {}", record.directory, added.error().debug());
      errors.emplace_back(record.directory, added.error().message());
    }
  }
  std::vector<std::string> dirs;
  // Read back from the list rather than counted from successful adds, so a plugin listed despite
  // an unexpected boot reply is included.
  for (const auto& plugin : plugins()) dirs.push_back(plugin.dir());
  manager_log().info("Initialized {} plugins in {}:\n  - {}", dirs.size(), elapsed_text(Clock::now() - started),
                     fmt::join(dirs, "\n  - "));
  co_return errors;
}

// The last path component decides, so the exclusion works wherever the directory lies and with a
// trailing separator.
bool is_excluded_plugin_dir(std::string_view dir) { return plugin_name_of_dir(dir) == "exporter-curl"; }

const std::filesystem::path& PluginManager::installed_plugin_dir() const { return inner_->config.installed_plugin_dir; }
const asio::any_io_executor& PluginManager::blocking_executor() const { return inner_->config.blocking; }

asio::awaitable<void> PluginManager::run_outside(std::move_only_function<void()> work) const {
  if (const auto& outside = inner_->config.outside) {
    auto running = outside(std::move(work));
    co_await std::move(running);
    co_return;
  }
  // Passing work by reference is sound here because it lives in this coroutine's frame, which
  // waits for the call to finish.
  auto running = on_blocking(inner_->config.blocking, [&work] { work(); });
  co_await std::move(running);
}

// The lock lasts as long as the returned pointer or a copy of it. The key is the string as given,
// so two spellings of one directory get separate locks.
asio::awaitable<std::shared_ptr<void>> PluginManager::lock_plugin_dir(std::string dir) const {
  std::shared_ptr<async::AsyncMutex> mutex;
  {
    std::lock_guard lock(inner_->dir_locks_mutex);
    auto& locks = inner_->dir_locks;
    // The map holds weak pointers, so a mutex lives only while someone holds or awaits it.
    // Sweeping out the dead entries on each call keeps the map from growing with every directory
    // ever locked.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks[dir];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<async::AsyncMutex>();
      slot = mutex;
    }
  }
  // The guard is released before the mutex it names can go.
  struct Held {
    std::shared_ptr<async::AsyncMutex> mutex;
    // Members are destroyed in reverse order of declaration, so guard has to stay below mutex.
    async::AsyncMutex::Guard guard;
  };
  // The wait happens outside dir_locks_mutex, so a long install in one directory does not block
  // locking another. The local mutex pointer keeps the entry alive meanwhile, and later callers
  // share it.
  auto locking = mutex->lock();
  auto guard = co_await std::move(locking);
  co_return std::make_shared<Held>(Held{std::move(mutex), std::move(guard)});
}

InitErrors PluginManager::take_init_errors() const {
  std::lock_guard lock(inner_->init_errors_mutex);
  // The exchange empties the stored list, so each error is handed out once and a second call
  // returns nothing new.
  return std::exchange(inner_->init_errors, {});
}

}  // namespace quib::plugins
