// The directory sync commands: the calculation against a workspace or of a directory alone,
// applying the operations the front end hands back, and the watch of a sync directory whose
// changes go to the calling window as stream events until its stop event. Starting the watch
// also removes what killed writes left in the directory.
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/app_client/app_error.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/commands/requests.hpp"
#include "quib/sync/log.hpp"
#include "quib/sync/sync_ops.hpp"
#include "quib/sync/watch.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdSyncApplyReq;
using commands::CmdSyncCalculateFsReq;
using commands::CmdSyncCalculateReq;
using commands::CmdSyncWatchReq;

spdlog::logger& sync_ext_log() {
  static const auto logger = quib::log::logger("quib_app_client::sync_ext");
  return *logger;
}

AppError sync_error(const sync::Error& error) {
  return AppError::wrapped(AppErrorKind::SyncError, error.message(), error.debug());
}

Result<JsonText> ops_text(std::expected<std::vector<sync::SyncOp>, sync::Error> ops) {
  if (!ops) return std::unexpected(sync_error(ops.error()));
  auto text = sync::sync_ops_to_json_text(*ops);
  if (!text) return std::unexpected(AppError::generic(std::move(text.error())));
  return JsonText{std::move(*text)};
}

void warn_caller_of(const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings) warn_caller(warning);
}

Result<JsonText> calculate(const shell::Window& w, const CmdSyncCalculateReq& request) {
  auto db = query_manager_db(w.app());
  if (!db) return std::unexpected(no_connection(db.error()));
  std::vector<std::string> warnings;
  auto ops = sync::calculate_sync_ops(*db, request.workspace_id, request.sync_dir, &warnings);
  warn_caller_of(warnings);
  return ops_text(std::move(ops));
}

Result<JsonText> calculate_fs(const shell::Window&, const CmdSyncCalculateFsReq& request) {
  std::vector<std::string> warnings;
  auto ops = sync::calculate_sync_ops_fs(request.dir, &warnings);
  warn_caller_of(warnings);
  return ops_text(std::move(ops));
}

// The files whose records were left out do not fail the apply: the rest is committed.
Result<codec::Json> apply(const shell::Window& w, const CmdSyncApplyReq& request) {
  shell::App app = w.app();
  auto applied = sync::apply_sync(query_manager_state(app), blob_manager_state(app),
                                  app.state<ResponsesDir>().path, request.workspace_id,
                                  request.sync_dir, request.sync_ops);
  if (!applied) return std::unexpected(sync_error(applied.error()));
  warn_caller_of(*applied);
  return codec::Json(nullptr);
}

std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  codec::append_debug_escaped(out, codec::lossy_utf8(path.native()));
  return out + "\"";
}

// The running watches. A stop event asks its watch to stop at once; the threads are joined
// by the next watch started or, at the latest, when the registry goes at shutdown.
class SyncWatches {
 public:
  SyncWatches() = default;
  SyncWatches(const SyncWatches&) = delete;
  SyncWatches& operator=(const SyncWatches&) = delete;
  ~SyncWatches() {
    for (auto& [id, entry] : running_) entry.watcher->stop();
  }

  std::uint64_t add(std::unique_ptr<sync::DirectoryWatcher> watcher, std::filesystem::path dir) {
    std::vector<std::unique_ptr<sync::DirectoryWatcher>> finished;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      finished.swap(stopped_);
      id = next_++;
      running_.emplace(id, Entry{std::move(watcher), std::move(dir)});
    }
    finished.clear();  // joins, outside the lock
    return id;
  }

  // False when the watch is no longer running.
  bool stop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = running_.find(id);
    if (found == running_.end()) return false;
    sync::sync_log("watch").info("Cancelling watch for {}", quoted(found->second.dir));
    found->second.watcher->request_stop();
    stopped_.push_back(std::move(found->second.watcher));
    running_.erase(found);
    return true;
  }

 private:
  struct Entry {
    std::unique_ptr<sync::DirectoryWatcher> watcher;
    std::filesystem::path dir;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> running_;
  std::vector<std::unique_ptr<sync::DirectoryWatcher>> stopped_;
  std::uint64_t next_ = 0;
};

std::shared_ptr<SyncWatches> sync_watches(shell::App& app) {
  if (auto watches = app.try_state<SyncWatches>()) return watches;
  app.manage_shared(std::make_shared<SyncWatches>());
  return app.try_state<SyncWatches>();  // the first registration wins a race
}

// One change to the window: the paths outside the repository's own directories, or nothing.
void send_change(const shell::Window& target, const std::string& event,
                 const std::filesystem::path& watched, sync::WatchItem item) {
  if (const auto* failure = std::get_if<std::string>(&item)) {
    sync::sync_log("watch").error("Directory watch error: {}", *failure);
    return;
  }
  auto& change = std::get<sync::WatchEvent>(item);
  auto paths = sync::watch_ignore_filter(change.paths, watched);
  if (paths.empty()) return;
  auto text = sync::watch_event_to_json_text(sync::WatchEvent{std::move(paths), change.kind});
  if (!text) {
    log().warn("Failed to serialize stream event: {}", text.error());
    return;
  }
  if (auto sent = target.emit(event, std::move(*text)); !sent) {
    log().warn("Failed to emit stream event: {}", sent.error().message());
  }
}

Result<commands::WatchStartResult> watch(const shell::Window& w, const CmdSyncWatchReq& request) {
  shell::App app = w.app();
  const shell::Window target = w;
  const std::string event = "stream_" + request.stream_id;
  std::error_code ec;
  std::filesystem::path watched = std::filesystem::canonical(request.sync_dir, ec);
  if (ec) watched = request.sync_dir;

  // What a killed apply left goes before the watch starts, so its removal is no change to report.
  sync::remove_leftover_temporaries(watched);
  auto watcher = sync::DirectoryWatcher::start(
      watched, [target, event, watched](sync::WatchItem item) {
        send_change(target, event, watched, std::move(item));
      });
  if (!watcher) return std::unexpected(sync_error(watcher.error()));
  sync::sync_log("watch").info("Watching directory {}", quoted(watched));

  auto watches = sync_watches(app);
  const std::uint64_t id = watches->add(std::move(*watcher), watched);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string unlisten = "watch-unlisten-" + request.workspace_id + "-" + std::to_string(millis);
  std::weak_ptr<SyncWatches> weak = watches;
  app.listen(unlisten, [weak, id, target](shell::ListenerId self, const std::string&) {
    auto running = weak.lock();
    if (!running || !running->stop(id)) {
      sync_ext_log().warn("Failed to send cancel signal to watcher {}", id);
    }
    target.app().unlisten(self);
  });
  return commands::WatchStartResult{std::move(unlisten)};
}

}  // namespace

void register_sync_commands(Router& router) {
  router.add<CmdSyncCalculateReq>("cmd_sync_calculate", blocking<calculate>);
  router.add<CmdSyncCalculateFsReq>("cmd_sync_calculate_fs", blocking<calculate_fs>);
  router.add<CmdSyncApplyReq>("cmd_sync_apply", blocking<apply>);
  router.add<CmdSyncWatchReq>("cmd_sync_watch", blocking<watch>);
}

}  // namespace quib::app_client::app_commands
