// Update checks, the offer of a found release and its installation. The exchanges with the
// update service are the platform updater's (updater.hpp); this module decides when to check,
// what to send, whom to ask and what to do with the answer.
#include "quib/app_client/updates.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "service_work.hpp"
#include "quib/api/api.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/digest/digest.hpp"
#include "quib/files/atomic_write.hpp"
#include "quib/http/url.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugin_host/authentication.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::updates {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;
namespace fs = std::filesystem;

// The function-local static fetches the logger once, on first use, and keeps it for the life of
// the process; the reference handed out stays valid for that reason.
spdlog::logger& updates_logger() {
  static const auto logger = quib::log::logger("quib_app_client::updates");
  return *logger;
}

constexpr std::string_view kKeyNamespace = "updates";
constexpr std::string_view kInstallationIdKey = "installation_id";
constexpr std::string_view kStagingDir = "staged-update";

// Turns the updater's own error type into the module's. The message is carried twice: as plain
// text and in the quoted debug form made by to_debug.
AppError updater_error(const updater::UpdaterError& error) {
  return AppError::wrapped(AppErrorKind::UpdaterError, error.message(), codec::to_debug(error.message()));
}

Result<models::Settings> read_settings(const shell::App& app) {
  return read_db(app, [](models::ClientDbReader& db) { return models::get_settings(db); });
}

// `work` on the blocking pool. The pool is handed a reference to the work kept in this frame:
// g++ 12 destroys an owning temporary of a co_await expression twice.
template <class Work>
auto blocking(const shell::App& app, Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  // The pool only borrows `work` through std::ref, so this frame must outlive the run. It does,
  // because the result is awaited before the coroutine returns. The same holds for outside().
  auto running = shell::run_blocking(app.runtime(), std::ref(work));
  auto result = co_await std::move(running);
  co_return result;
}

// `work`, which waits on the network, on the threads for outside work.
template <class Work>
auto outside(const shell::App& app, Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  auto running = shell::run_outside(app.runtime(), std::ref(work));
  auto result = co_await std::move(running);
  co_return result;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  // The timer lives in the coroutine frame and runs on the executor of whichever coroutine awaits
  // it, so waiting occupies no thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Reads the whole file as raw bytes and gives nullopt when it can't be opened or a read fails. An
// empty file gives an empty string: inserting nothing sets the fail flag on `bytes`, not on `in`,
// and only `in` is tested.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

// ---- the offer's answers ----

using Answers = async::Receiver<commands::UpdateResponse>;

// Listens for the front end's answers on `event`, until the window closes (which ends the
// answers, as the shell drops a closed window's listeners) or the offer stops listening.
class ReplyListener {
 public:
  // Registers two listeners: one turns reply payloads into queued answers, the other removes the
  // first when the window named by `label` closes. Both are registered by the time the constructor
  // returns, so the caller can emit its event straight afterwards.
  ReplyListener(shell::App app, const std::string& event, const std::string& label) : app_(std::move(app)) {
    // The local sender goes away with the constructor, which leaves the copy inside the reply
    // handler as the one that keeps the queue open. Removing that handler is therefore what ends
    // the answers, and await_choice then sees a closed channel rather than waiting on.
    auto [sender, receiver] = async::make_queue<commands::UpdateResponse>(1024);
    receiver_ = std::move(receiver);
    reply_ = app_.listen(event, [sender](shell::ListenerId, const std::string& payload) {
      // A reply that doesn't parse is logged and dropped; the offer goes on waiting for a later,
      // valid one.
      auto answer = commands::read_json_text<commands::UpdateResponse>(payload);
      if (!answer) {
        updates_logger().warn("Failed to parse update reply from frontend: {}", answer.error().message());
        return;
      }
      // An offer that stopped listening drops the answer.
      (void)sender.try_send(std::move(*answer));
    });
    // Registered second because it captures the id in `reply_`. The handler holds a weak handle,
    // so a listener stored in the application doesn't itself keep that application alive.
    closed_ = app_.listen(std::string(shell::kWindowClosedEvent),
                          [app = shell::WeakApp(app_), reply = reply_, label](shell::ListenerId, const std::string& text) {
                            // The event's payload is JSON text, so the label is compared in its
                            // JSON form: a window labelled main arrives as "main" with the quotes
                            // included. Closing any other window leaves this offer alone.
                            if (text != codec::Json(label).dump()) return;
                            if (auto running = app.lock()) running->unlisten(reply);
                          });
  }
  ~ReplyListener() { stop(); }
  ReplyListener(const ReplyListener&) = delete;
  ReplyListener& operator=(const ReplyListener&) = delete;

  void stop() {
    // stop() may run twice, since offer_update calls it as soon as it has its result and the
    // destructor calls it again. The flag turns the second call into a no-op.
    if (stopped_) return;
    stopped_ = true;
    app_.unlisten(reply_);
    app_.unlisten(closed_);
  }
  // The receiver stays owned by the listener, so the reference must not be used after the listener
  // is gone.
  Answers& answers() { return receiver_; }

 private:
  shell::App app_;
  Answers receiver_;
  shell::ListenerId reply_ = 0;
  shell::ListenerId closed_ = 0;
  bool stopped_ = false;
};

enum class Choice { Install, Skip };

// Waits for the acknowledgement (at most `ack_timeout`), then without limit for the choice.
asio::awaitable<std::expected<Choice, AppError>> await_choice(Answers& answers, std::chrono::milliseconds ack_timeout) {
  auto first_wait = async::until(answers.receive(), async::deadline_after(ack_timeout));
  auto first = co_await std::move(first_wait);
  // Two layers are unpacked: the outer one is empty when the deadline passed, the inner one when
  // the queue was closed. Only after both tests is there an answer to look at.
  if (!first) co_return std::unexpected(AppError::generic("timed out waiting for frontend ack"));
  if (!*first) co_return std::unexpected(AppError::generic("frontend channel closed before ack"));
  std::optional<commands::UpdateResponse> answer = std::move(*first);
  while (true) {
    // The first answer goes through the same test as later ones, so a front end that sends its
    // choice at once, with no acknowledgement before it, is understood too. Any answer that is not
    // an action just leads to another wait.
    if (auto* action = std::get_if<commands::UpdateAction>(&*answer)) {
      co_return action->action == commands::UpdateChoice::Install ? Choice::Install : Choice::Skip;
    }
    auto next = co_await answers.receive();
    if (!next) co_return std::unexpected(AppError::generic("frontend channel closed before action"));
    answer = std::move(*next);
  }
}

// A directory beside the download directory, not inside it: with data_dir /d the staged files are
// under /d/staged-update and the downloads under /d/updates. That is why remove_update_download
// can clear the downloads after an installation without touching what was staged.
fs::path staging_dir(const shell::App& app) { return fs::path(app.paths().data_dir) / kStagingDir; }

// The confirmed installation: the installer from the download directory (downloaded first when
// it is not there), verified again (a file on disk can have changed since it was written), and
// installed.
asio::awaitable<void> install_confirmed(updater::FoundUpdate update, shell::Window window) {
  // A task woken while the application is torn down (its channels close then) starts nothing.
  auto live = window.live_app();
  if (!live) co_return;
  shell::App app = *live;
  // The lambda captures this frame's locals by reference. That works because the coroutine awaits
  // the result below before any of them goes away.
  auto installing = outside(app, [&]() -> Result<fs::path> {
    // When the installer is already on disk this returns its path without a transfer, so after a
    // background download the installation starts right away.
    auto path = download_in_background(update, window);
    if (!path) return std::unexpected(path.error());
    auto bytes = read_file(*path);
    if (!bytes) return std::unexpected(AppError::io(std::make_error_code(std::errc::io_error)));
    // Must come before install, and must check the bytes just read, not the file again: the same
    // buffer is verified and then installed, so nothing can change between the two steps.
    if (auto verified = updater::verify_signature(*bytes, update.signature, update.settings.pubkey); !verified) {
      return std::unexpected(updater_error(verified.error()));
    }
    auto staged = updater::install(update, *bytes, staging_dir(app));
    if (!staged) return std::unexpected(updater_error(staged.error()));
    return *staged;
  });
  auto installed = co_await std::move(installing);
  if (!installed) {
    updates_logger().error("Failed to install: {}", installed.error().message());
    co_return;
  }
  // Done only after a successful installation. It removes the whole download directory, including
  // installers kept for other versions.
  remove_update_download(window);
  updates_logger().info("Installed {}", update.version);
  // The installation is complete by now, so a failure to tell the front end is only logged. The
  // payload is the version as a JSON string.
  if (auto emitted = app.emit_to(window.label(), kUpdateInstalledEvent, codec::Json(update.version).dump()); !emitted) {
    updates_logger().warn("Failed to notify frontend of update install: {}", emitted.error().message());
  }
}

// The dialogs wait for the user with no thread held; the download and the staging are outside work.
asio::awaitable<void> fall_back_to_dialogs(updater::FoundUpdate update, shell::Window window) {
  auto live = window.live_app();
  if (!live) co_return;
  shell::App app = *live;
  auto asking = shell::ask_dialog(
      app, {"Update Available", update.version + " is available. Would you like to download and install it now?",
            shell::DialogKind::Info, std::pair<std::string, std::string>{"Download", "Later"}});
  // Declining ends the offer quietly; nothing has been downloaded on this route at that point.
  if (!co_await std::move(asking)) co_return;
  // This route keeps the installer in memory and goes straight from download to install. It
  // neither reads nor fills the download directory, so it still works when that directory could
  // not be created.
  auto installing = outside(app, [&]() -> std::expected<fs::path, updater::UpdaterError> {
    auto bytes = updater::download(update);
    if (!bytes) return std::unexpected(bytes.error());
    return updater::install(update, *bytes, staging_dir(app));
  });
  auto installed = co_await std::move(installing);
  if (!installed) {
    // With no pair of button texts the dialog only informs, and its answer is discarded. It is
    // still awaited, so the task lives until the user has closed it.
    auto telling = shell::ask_dialog(app, {std::string(kProductName), "The update failed to install: " + installed.error().message(),
                                           shell::DialogKind::Error, std::nullopt});
    (void)co_await std::move(telling);
    co_return;
  }
  auto restarting = shell::ask_dialog(app, {"Update Installed", "Would you like to restart the app?", shell::DialogKind::Info,
                                            std::pair<std::string, std::string>{"Restart", "Later"}});
  // Choosing Later leaves the running application as it is, with the update already staged.
  if (co_await std::move(restarting)) app.restart();
}

}  // namespace

// Any text other than the two exact names, including an empty or differently cased one, means
// stable. background_update_check relies on this when it can't read the settings and passes an
// empty string.
UpdateMode update_mode_from(std::string_view channel) {
  if (channel == "beta") return UpdateMode::Beta;
  if (channel == "alpha") return UpdateMode::Alpha;
  return UpdateMode::Stable;
}

std::string_view mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Beta: return "beta";
    case UpdateMode::Alpha: return "alpha";
    default: return "stable";
  }
}

std::string_view trigger_text(UpdateTrigger trigger) {
  return trigger == UpdateTrigger::User ? "user" : "background";
}

// The least time between two background checks: 3 hours for beta, 1 hour for alpha and 12 hours
// for stable. With a last check 5 hours ago, a beta installation checks again while a stable one
// waits.
std::chrono::seconds check_interval(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Beta: return std::chrono::seconds(10800);
    case UpdateMode::Alpha: return std::chrono::seconds(3600);
    default: return std::chrono::seconds(43200);
  }
}

// Gives the value sent as X-Update-Key. It is the MD5 of the stored installation id in hex, 32
// characters, so the id itself stays on this machine while the key remains the same from check to
// check.
std::expected<std::string, AppError> update_key(const shell::App& app) {
  // The ordinary case needs only this read. An id that was never stored reads as the default, an
  // empty string, and that alone leads to the write transaction below.
  auto stored = read_db(app, [](models::ClientDbReader& db) {
    return models::get_key_value_string(db, kKeyNamespace, kInstallationIdKey, "");
  });
  if (!stored) return std::unexpected(stored.error());
  std::string id = *stored;
  if (id.empty()) {
    // Made once; a second process making its own at the same moment keeps the one stored first.
    auto made = query_manager_state(app).with_tx([](models::ClientDb& db) -> std::expected<std::string, models::ModelError> {
      // Read again inside the transaction, because another writer may have stored an id since the
      // first read. Overwriting it would change the key that writer already uses.
      auto again = models::get_key_value_string(db, kKeyNamespace, kInstallationIdKey, "");
      if (!again) return std::unexpected(again.error());
      if (!again->empty()) return *again;
      std::string fresh = models::generate_model_id();
      auto written = models::set_key_value_string(db, kKeyNamespace, kInstallationIdKey, fresh,
                                                  models::UpdateSourceBackground{});
      if (!written) return std::unexpected(written.error());
      return fresh;
    });
    if (!made) return std::unexpected(AppError(made.error()));
    id = *made;
  }
  return digest::hex_digest(id, digest::Algorithm::md5);
}

// Returns true when a release was found and its offer started, not when it was installed.
// `updater->value` is written here without taking the lock, so the caller must hold the mutex for
// the whole call, as background_update_check does.
asio::awaitable<std::expected<bool, AppError>> check_for_updates(Guarded<QuibUpdater>* updater, shell::Window window,
                                                                UpdateMode mode, bool auto_download,
                                                                UpdateTrigger trigger) {
  shell::App app = window.app();
  // The key needs the database, so it is computed on the blocking pool instead of in the
  // coroutine's own thread.
  auto keying = blocking(app, [app]() { return update_key(app); });
  auto key = co_await std::move(keying);
  if (!key) co_return std::unexpected(key.error());
  // Stamped before the request goes out, so a check that then fails also counts towards the
  // interval and the service is not asked again at once. A failure to get the key returns earlier
  // and leaves the old time in place.
  updater->value.last_update_check = std::chrono::steady_clock::now();
  updates_logger().info("Checking for updates mode={} autodl={}", mode_text(mode), auto_download);

  const ServiceEndpoints& endpoints = service_endpoints(app);
  const BackgroundTimings& timings = background_timings(app);
  updater::UpdaterBuilder builder(endpoints.update_endpoints, endpoints.updater_pubkey, std::string(kVersion));
  // A system proxy whose address doesn't parse is ignored and the check goes ahead without it.
  if (auto proxy = api::get_system_proxy_url(); proxy && http::parse_url(*proxy)) builder.set_proxy(*proxy);
  // The hook may run long after this check has ended, so it holds a weak handle and does nothing
  // once the application is gone.
  builder.set_before_exit([weak = shell::WeakApp(app)] {
    if (auto running = weak.lock()) plugins_ext::shutdown_plugins_before_update(*running);
  });
  builder.set_timeouts(timings.update_check_timeout, timings.update_download_timeout);
  const std::pair<std::string, std::string> headers[] = {
      {"X-Update-Mode", std::string(mode_text(mode))},
      {"X-Update-Key", *key},
      {"X-Update-Trigger", std::string(trigger_text(trigger))},
      {"X-Install-Mode", install_kind()},
  };
  // A header the builder refuses ends the check before anything is sent. The headers have to be
  // added before build(), which produces the settings that the request uses.
  for (const auto& [name, value] : headers) {
    if (auto added = builder.add_header(name, value); !added) co_return std::unexpected(updater_error(added.error()));
  }
  auto settings = builder.build();
  if (!settings) co_return std::unexpected(updater_error(settings.error()));
  auto checking = outside(app, [&settings]() { return updater::check(*settings); });
  auto found = co_await std::move(checking);
  if (!found) co_return std::unexpected(updater_error(found.error()));
  // The outer layer carries a failed check, the inner optional an absent release. No release is a
  // normal result, false, and not an error.
  if (!*found) co_return false;
  // Spawned rather than awaited: the offer can wait for the user without limit, and the caller
  // would hold the updater's mutex all that time, blocking every other check that needs it.
  async::spawn(app.runtime().executor(), updates_logger(), "update offer",
               offer_update(std::move(**found), window, trigger == UpdateTrigger::User, auto_download));
  co_return true;
}

// One pass of the background check: read the settings, wait, then check if the interval has run
// out. The user's switch is tested before the wait, and the interval only after it, under the
// lock.
asio::awaitable<void> background_update_check(shell::Window window) {
  bool auto_download = false;
  std::chrono::milliseconds delay{};
  {
    auto app = window.live_app();
    if (!app) co_return;
    auto reading = blocking(*app, [app = *app]() { return read_settings(app); });
    auto first = co_await std::move(reading);
    // Unreadable settings are treated like a disabled switch: without a confirmed setting no
    // background check is made.
    if (!first || !first->autoupdate) co_return;
    auto_download = first->auto_download_updates;
    delay = background_timings(*app).update_delay;
  }
  // The wait holds no handle on the application: one that shuts down meanwhile is not kept
  // alive by a timer it will never fire.
  co_await sleep_for(delay);
  // The window is asked again after the sleep, since the application may have shut down in the
  // meantime; the handle from the first block was released on purpose.
  auto live = window.live_app();
  if (!live) co_return;
  shell::App app = std::move(*live);
  Guarded<QuibUpdater>& updater = updater_state(app);
  auto rereading = blocking(app, [app]() { return read_settings(app); });
  auto second = co_await std::move(rereading);
  // The channel comes from the second read, so a change made during the delay counts. The
  // auto-download choice is still the one read before it.
  const UpdateMode mode = update_mode_from(second ? second->update_channel : std::string());
  // Taken before the last check time is read. Of two checks arriving together, the second waits
  // here until the first has finished, then sees the fresh time and returns.
  auto held = co_await updater.mutex.lock();
  const auto last = updater.value.last_update_check;
  // With no earlier check `last` is empty and the interval doesn't apply. The steady clock keeps
  // changes to the system time from shortening or stretching the wait.
  if (last && std::chrono::steady_clock::now() - *last < check_interval(mode)) co_return;
  auto checking = check_for_updates(&updater, window, mode, auto_download, UpdateTrigger::Background);
  auto checked = co_await std::move(checking);
  if (!checked) app_log().warn("Failed to check for updates {}", checked.error().debug());
}

// Carries one found release from offer to installation. Replies marked native go to the dialogs at
// once; otherwise the front end is asked, and the dialogs take over if it doesn't respond
// properly.
asio::awaitable<void> offer_update(updater::FoundUpdate update, shell::Window window, bool user, bool auto_download) {
  shell::App app = window.app();
  if (auto mode = update.reply.find("install_mode"); mode != update.reply.end() && *mode == "native") {
    auto asking = fall_back_to_dialogs(std::move(update), window);
    co_await std::move(asking);
    co_return;
  }
  // A check the user asked for never downloads ahead. A failed early download is only logged: the
  // offer still goes out, and install_confirmed tries the download again.
  if (!user && auto_download) {
    updates_logger().info("Downloading update {} in background", update.version);
    auto downloading = outside(app, [&]() { return download_in_background(update, window); });
    auto ahead = co_await std::move(downloading);
    if (!ahead) updates_logger().error("Failed to download {}: {}", update.version, ahead.error().message());
  }

  // The offer: listening starts before the event goes out, so no answer comes too early.
  std::expected<Choice, AppError> choice = std::unexpected(AppError::generic(""));
  {
    auto dir = update_download_dir(app);
    std::error_code ec;
    // The error code form keeps a failure from throwing, so it can become an error in `choice` and
    // lead to the dialogs.
    if (dir) fs::create_directories(*dir, ec);
    if (!dir) {
      choice = std::unexpected(dir.error());
    } else if (ec) {
      choice = std::unexpected(AppError::io(ec));
    } else {
      const fs::path path = *dir / installer_file_name(update.version, update.signature);
      updates_logger().debug("Download path: {}", path.string());
      // Tells the front end whether the installer is already here. The path is built just as
      // download_in_background builds it, so a finished background download is found under the
      // same name.
      const bool downloaded = fs::exists(path, ec);
      commands::UpdateAvailablePayload payload{models::generate_model_id(), update.version, downloaded,
                                               commands::UpdateInstallMode::Integrated};
      // Each offer has a freshly generated reply event id, so answers to an earlier offer can't be
      // mistaken for answers to this one.
      ReplyListener listener(app, payload.reply_event_id, window.label());
      if (auto emitted = app.emit_to(window.label(), kUpdateAvailableEvent, codec::to_json_text(payload)); !emitted) {
        listener.stop();
        choice = std::unexpected(AppError::generic("Failed to emit update_available: " + emitted.error().message()));
      } else {
        auto waiting = await_choice(listener.answers(), background_timings(app).ack_timeout);
        choice = co_await std::move(waiting);
        listener.stop();
      }
    }
  }
  // Directory trouble, a failed emit, a timeout and a closed channel all meet here, so the user is
  // still asked, though by dialog. A deliberate skip is a value, not an error, and doesn't come
  // this way.
  if (!choice) {
    updates_logger().warn("Failed to notify frontend, falling back: {}", choice.error().message());
    auto asking = fall_back_to_dialogs(std::move(update), window);
    co_await std::move(asking);
    co_return;
  }
  if (*choice == Choice::Skip) {
    updates_logger().info("Confirmed {}: skipped", update.version);
    co_return;
  }
  updates_logger().info("Confirmed {}: install", update.version);
  auto installing = install_confirmed(std::move(update), window);
  co_await std::move(installing);
}

// Only works out the path; callers create the directory themselves. An empty data_dir is an error
// because the result would otherwise be a path relative to the current directory.
std::expected<fs::path, AppError> update_download_dir(const shell::App& app) {
  if (app.paths().data_dir.empty()) return std::unexpected(AppError(shell::ShellError{"unknown path"}));
  return fs::path(app.paths().data_dir) / "updates";
}

void remove_update_download(const shell::Window& window) {
  auto dir = update_download_dir(window.app());
  if (!dir) {
    updates_logger().warn("Failed to locate update downloads dir: {}", dir.error().message());
    return;
  }
  std::error_code ec;
  // On failure remove_all returns the largest possible count, so `ec` has to be tested before
  // `removed`. A count of 0 means there was no directory, which is not worth a log line.
  const auto removed = fs::remove_all(*dir, ec);
  if (ec) {
    updates_logger().warn("Failed to remove update downloads dir {}: {}", dir->string(), ec.message());
  } else if (removed > 0) {
    updates_logger().info("Removed update downloads dir {}", dir->string());
  }
}

// The signature's digest is part of the name, so two different installers published under one
// version get separate files. Version 1.2.3 gives quib-1.2.3- followed by 32 hex digits.
std::string installer_file_name(std::string_view version, std::string_view signature) {
  return "quib-" + std::string(version) + "-" + digest::hex_digest(signature, digest::Algorithm::md5);
}

// Blocks on the network and the disk, so both callers in this module run it through outside(). It
// returns the installer's path whether it was just written or was there before.
std::expected<fs::path, AppError> download_in_background(const updater::FoundUpdate& update,
                                                         const shell::Window& window) {
  auto dir = update_download_dir(window.app());
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  const fs::path path = *dir / installer_file_name(update.version, update.signature);
  // The name covers version and signature, so an existing file belongs to this very release and
  // the transfer can be skipped.
  if (fs::exists(path, ec)) {
    updates_logger().info("{} already downloaded to {}", update.version, path.string());
    return path;
  }
  updates_logger().info("{} downloading: {}", update.version, path.string());
  auto bytes = updater::download(update);
  if (!bytes) return std::unexpected(updater_error(bytes.error()));
  // Written whole through a rename: a file under this name is always a verified one.
  if (auto written = files::atomic_write(path, *bytes); !written) {
    return std::unexpected(AppError::generic("Failed to write update: " + written.error().message()));
  }
  updates_logger().info("{} downloaded", update.version);
  return path;
}

}  // namespace quib::app_client::updates
