// The program's run and the set-up step. The shell's other add-ons (clipboard, opener, shell,
// dialog, operating-system information, file access) and the fonts and updater add-ons take
// their places in the registration order as they are built.
#include "quib/app_client/app.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "quib/app_client/addons.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/uri_scheme.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/permissions.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/services.hpp"
#include "quib/crypto/manager.hpp"
#include "git_service.hpp"
#include "window_log.hpp"
#include "quib/app_client/websocket_connections.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/http/manager.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/lifecycle/journal_prune.hpp"
#include "quib/lifecycle/startup_cleanup.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugins/async.hpp"
#include "quib/send/workers.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/paths.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/shell/single_instance.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMainLabelPrefix = "main_";

struct Paths {
  fs::path data_dir;
  fs::path log_dir;
  fs::path resource_dir;
};

std::expected<Paths, std::string> resolve_paths(const AppContext& context) {
  auto data_dir = shell::app_data_dir(context.config.identifier);
  if (!data_dir) return std::unexpected(data_dir.error().text);
  auto log_dir = shell::app_log_dir(context.config.identifier);
  if (!log_dir) return std::unexpected(log_dir.error().text);
  auto resources = shell::resource_dir();
  return Paths{*data_dir, *log_dir, resources ? *resources : fs::path()};
}

// The data and log directories, for their user alone; a warning line for each that was not.
std::expected<std::vector<std::string>, std::string> prepare_private_dirs(const Paths& paths) {
  std::vector<std::string> warnings;
  for (const auto& dir : {paths.data_dir, paths.log_dir}) {
    auto made = shell::make_private_dir(dir);
    if (!made) return std::unexpected(made.error().text);
    if (*made) warnings.push_back(std::move(**made));
  }
  return warnings;
}

shell::AppPaths app_paths(const Paths& paths) {
  return {paths.data_dir.string(), paths.log_dir.string(), paths.resource_dir.string()};
}

// The window an in-process call runs as. It takes no focus: focus gains start the background
// checks, which belong to a running copy, not to one call.
void open_first_window(shell::App& app) {
  shell::WindowConfig config;
  config.label = std::string(kMainLabelPrefix) + "0";
  config.title = std::string(kProductName);
  config.focus = false;
  auto window = app.create_window(std::move(config));
  if (!window) app_log().error("Failed to create the first window: {}", window.error().text);
}

// How long a start or an in-process call waits for the data directory: for in-process calls to
// end, or for a starting copy to answer.
constexpr auto kLockWait = std::chrono::seconds(30);
constexpr auto kLockPoll = std::chrono::milliseconds(50);

std::string current_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The lock for a start, or none when the running copy took the arguments. The running copy holds
// the lock exclusively; in-process calls hold it shared, and a start waits for them to end.
std::expected<std::optional<shell::InstanceLock>, std::string> take_or_hand_over(
    const fs::path& data_dir, const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  const shell::Handover handover{args, current_directory()};
  bool waiting_for_calls = false;
  std::string last_error = "no running copy answered";
  while (true) {
    auto exclusive = shell::InstanceLock::try_acquire(data_dir);
    if (!exclusive) return std::unexpected("error while running application: " + exclusive.error().text);
    if (*exclusive) return std::move(*exclusive);
    auto shared = shell::InstanceLock::try_acquire(data_dir, shell::InstanceLock::Mode::Shared);
    if (!shared) return std::unexpected("error while running application: " + shared.error().text);
    if (*shared) {
      // Only in-process calls hold the directory (the probe lets go at the end of this round).
      if (!waiting_for_calls) {
        std::fprintf(stderr, "Waiting for a `quib call` running in-process on %s to end\n",
                     data_dir.c_str());
      }
      waiting_for_calls = true;
    } else {
      auto handed = shell::hand_over(data_dir, handover, std::chrono::seconds(2));
      if (handed) return std::nullopt;
      last_error = handed.error().text;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (waiting_for_calls) {
        return std::unexpected("a `quib call` running in-process still holds " + data_dir.string() +
                               "; start again when it has ended");
      }
      return std::unexpected("cannot hand over to the running copy: " + last_error);
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

struct HeldLock {
  shell::InstanceLock lock;
  bool exclusive = false;
};

// The running copy's client, or the lock for running a call in this process: exclusive when no
// one else uses the directory, shared beside other in-process calls. Waits while a copy starts.
template <class Connect>
std::expected<std::variant<shell::IpcClient, HeldLock>, std::string> take_for_call(
    const fs::path& data_dir, Connect connect) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (true) {
    auto client = connect();
    if (client) return std::move(*client);
    // It runs and was asked until the call's time-out, or it is stopping: running in-process
    // beside it is no answer.
    if (shell::is_session_limit(client.error()) || shell::is_copy_stopping(client.error())) {
      return std::unexpected(std::move(client.error().text));
    }
    for (auto mode : {shell::InstanceLock::Mode::Exclusive, shell::InstanceLock::Mode::Shared}) {
      auto lock = shell::InstanceLock::try_acquire(data_dir, mode);
      if (!lock) return std::unexpected(lock.error().text);
      if (*lock) return HeldLock{std::move(**lock), mode == shell::InstanceLock::Mode::Exclusive};
    }
    // A copy holds the directory but its connection file is not there yet: it is starting (or
    // an in-process call is setting up alone).
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("a running copy holds the data directory but does not answer"));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// A word a POSIX shell reads back as it stands.
std::string shell_quoted(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool safe = std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("/._-+:=@%,").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Printed once the copy answers calls (after the set-up's log lines, migrations included): where
// its data lives and how another shell reaches it. A shell without the same QUIB_DATA_DIR would
// otherwise run its calls in-process on another directory.
void print_ready_banner(const fs::path& data_dir, const std::string& program,
                        const std::string& identifier, const fs::path& log_file) {
  std::string text = "\n" + std::string(kProductName) + " is ready. Data directory: " + data_dir.string() + "\n";
  auto fallback = shell::default_app_data_dir(identifier);
  std::error_code ec;
  const bool is_default =
      fallback && fs::weakly_canonical(*fallback, ec) == fs::weakly_canonical(data_dir, ec) && !ec;
  text += "From another shell, call commands with:\n";
  if (!is_default) text += "  export QUIB_DATA_DIR=" + shell_quoted(data_dir.string()) + "\n";
  const std::string shown = shell_quoted(program);
  text += "  " + shown + " call models_get_settings\n";
  text += "  " + shown + " help    (the commands; `help COMMAND` gives a command's fields)\n";
  if (quiet_console()) {
    text += "The log is " + log_file.string() + " (here only warnings; QUIB_CONSOLE_LOG=all shows every line).\n";
  }
  text += "Stop with Ctrl-C.\n\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// How long shutdown leaves the open WebSocket connections to close and be recorded `closed`.
constexpr auto kWebsocketStopLimit = std::chrono::seconds(2);
// How long shutdown leaves the running gRPC calls to be cancelled and recorded `closed`.
constexpr auto kGrpcStopLimit = std::chrono::seconds(2);

// How long the whole shutdown may take from the exit request: the plugin runtime's stop (about
// 10 s at most), the connections', calls' and sends' limits, and the runtime's threads.
constexpr auto kShutdownLimit = std::chrono::seconds(25);

// Ends the program when the orderly shutdown takes longer than its limit: a thread stuck in work
// that nothing can interrupt (a library looping on a damaged file) must not keep the program
// alive after it was told to stop. Armed at the exit request; disarmed when the shutdown is done.
class ShutdownDeadline {
 public:
  ShutdownDeadline() = default;
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;
  ~ShutdownDeadline() { disarm(); }

  void arm(std::chrono::seconds limit) {
    std::lock_guard lock(mutex_);
    if (armed_) return;
    armed_ = true;
    thread_ = std::thread([this, limit] {
      std::unique_lock waiting(mutex_);
      if (wake_.wait_for(waiting, limit, [this] { return disarmed_; })) return;
      waiting.unlock();
      app_log().error("The shutdown took longer than {} s; ending the program now", limit.count());
      spdlog::default_logger()->flush();
      std::_Exit(1);
    });
  }
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false;
  bool disarmed_ = false;
  std::thread thread_;
};

// Cancels the running sends and waits a few seconds for their threads. False when some are still
// running: the program must then end without destroying what they use.
bool stop_sends(shell::App& app) {
  constexpr auto kLimit = std::chrono::seconds(4);
  const auto stopped = send::stop_sends(app.runtime().context(), kLimit);
  if (stopped.cancelled > 0) app_log().info("Stopped {} running sends", stopped.cancelled);
  if (stopped.unfinished == 0) return true;
  app_log().error("{} sends did not stop within {} s; ending without them", stopped.unfinished,
                  kLimit.count());
  return false;
}

// How long shutdown leaves the git work to end once its programs are killed.
constexpr auto kGitStopLimit = std::chrono::seconds(2);

// Kills the git programs still running, ends the worktree watches and waits at most `limit` for
// the git lane's threads. False when some are still held (by a damaged repository): the program
// must then end without destroying what they use.
bool stop_git(shell::App& app, std::chrono::milliseconds limit = kGitStopLimit) {
  auto git = app.try_state<GitService>();
  if (!git || git->stop(limit)) return true;
  app_log().error("Git work did not stop within {}; ending without it", seconds_text(limit));
  return false;
}

// The restart asked for: once everything has stopped and the data directory's lock is let go,
// the program replaces itself with a fresh start of the same executable.
void restart_program(std::optional<shell::InstanceLock> lock) {
  lock.reset();
  auto program = shell::executable_path();
  if (!program) {
    app_log().error("Cannot restart: {}", program.error().text);
    return;
  }
  app_log().info("Restarting");
  spdlog::default_logger()->flush();
  const std::string path = program->string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  app_log().error("Cannot restart {}: {}", path, std::strerror(errno));
}

}  // namespace

shell::Addon deep_link_addon(std::vector<std::string> schemes) {
  return {"deep-link",
          [schemes = std::move(schemes)](shell::App& app) -> std::expected<void, std::string> {
            app.manage(DeepLinkState{schemes});
            return {};
          },
          {}};
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string&) {
  if (auto deep_link = app.try_state<DeepLinkState>()) {
    codec::Json urls = codec::Json::array();
    for (const auto& arg : args) {
      for (const auto& scheme : deep_link->schemes) {
        if (arg.size() > scheme.size() && arg.starts_with(scheme) && arg[scheme.size()] == ':') {
          urls.push_back(arg);
        }
      }
    }
    if (!urls.empty()) {
      // Emitting to every window cannot fail; only one window's emit can.
      (void)app.emit_all(kDeepLinkEvent,
                         urls.dump(-1, ' ', false, codec::Json::error_handler_t::replace));
    }
  }
  auto windows = app.windows();
  // A window closed meanwhile has nothing to focus; the second launch is handled either way.
  if (!windows.empty()) (void)windows.begin()->second.focus();
}

namespace {

std::expected<void, std::string> setup(shell::App& app, bool maintenance) {
  // Read before anything of this run can write a body: the sweep leaves newer files alone.
  const auto started = std::chrono::system_clock::now();
  fs::path responses_dir = fs::path(app.paths().data_dir) / "responses";
  app.manage(ResponsesDir{responses_dir});

  if (maintenance) {
    // Start-up maintenance: closing what the last run left open is one transaction, left as it
    // was on a failure, and start-up goes on either way. The journal's trim is not waited for.
    if (auto cleaned = lifecycle::run_startup_maintenance(query_manager_state(app)); !cleaned) {
      app_log().error("on_launch hook failed: {}", cleaned.error().debug());
    }
    // The orphaned bodies grow with the history, so they are swept while the program already
    // answers; dropping the registry at shutdown stops and joins the sweep.
    app.manage_shared(std::make_shared<lifecycle::OrphanSweep>(
        query_manager_state(app), blob_manager_state(app), responses_dir, started));
    // The journal's trim, in batches of their own transactions (a failure keeps the batches
    // before it) with the log they grew truncated after, runs while the first commands are
    // answered; then the journal keeps its last hour for the rest of the run. Stopped and joined
    // likewise.
    app.manage_shared(std::make_shared<lifecycle::JournalPrune>(
        query_manager_state(app), lifecycle::JournalPruneOptions{.trim_at_start = true}));
  }

  app.manage(app_commands::build_router());
  app_commands::answer_late_cancels(app);
  app_commands::track_calls_in_flight(app);
  app.manage(shell::AppIdentity{std::string(app_identifier()), std::string(kProductName), std::string(kVersion)});

  // A test may have registered a manager of its own clock. A lookup of the system resolver waits
  // as long as the name server takes: on a lookup thread, so no send holds a send thread then.
  app.manage_shared(
      std::make_shared<http::HttpConnectionManager>(&std::chrono::steady_clock::now, app.runtime().lookups().runner()));
  app.manage_shared(std::make_shared<ClientCacheSweep>());
  // One key store for the run, shared by the master key and the `keychain` function; a store
  // registered before set-up (a test's) is kept.
  if (!app.try_state<keystore::KeyStore>()) {
    app.manage_shared(keystore::open_platform_key_store(app.paths().data_dir,
                                                        keystore::backend_from_environment()));
  }
  app.manage(crypto::EncryptionManager(query_manager_state(app), std::string(app_identifier()),
                                       app.try_state<keystore::KeyStore>()));
  app.manage_shared(std::make_shared<GitService>(sync_file_reader()));
  ws_ext::register_websocket_services(app);
  // The gRPC handle with the compiler among the resources; a test may have registered its own.
  const fs::path resources = app.paths().resource_dir;
  app.manage_shared(std::make_shared<grpc::GrpcHandle>(
      grpc::ProtocPaths{resources / "vendored/protoc/include", resources / "vendored/protoc/quibprotoc"}));
  app.manage_shared(std::make_shared<GrpcCallService>());
  // The updater and notifier states, the service addresses, the deep-link actions and the
  // system appearance.
  register_background_services(app);
  // Deep links reach the application as the deep-link add-on's event, for the whole run.
  if (app.try_state<DeepLinkState>()) {
    app.listen(std::string(kDeepLinkEvent), [weak = shell::WeakApp(app)](shell::ListenerId, const std::string& payload) {
      if (auto running = weak.lock()) uri_scheme::handle_deep_link_event(*running, payload);
    });
  }

  auto db = query_manager_db(app);
  // The pool's sentence alone, as the set-up has always reported it.
  if (!db) return std::unexpected(db.error().payload());
  auto settings = get_settings(*db);
  if (!settings) return std::unexpected(settings.error().message());
  app.state<WindowAddonState>().use_native_titlebar = settings->use_native_titlebar;
  // Requests from plugins are answered for the whole run, from the first plugin's init on, now
  // that all their answers need is registered.
  if (auto plugins = app.try_state<plugins_ext::PluginManagerHandle>()) plugins->answer_requests();
  return {};
}

// Every send, connection and stream holds a descriptor for as long as its peer keeps it, and a
// desktop session's soft limit (1,024) is far below its hard one: peers that hold a thousand
// sends open would otherwise leave none for the database, the windows or the next send.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "warning: could not raise the open-file limit: %s\n", std::strerror(errno));
  }
}

}  // namespace

std::expected<void, std::string> app_setup(shell::App& app) { return setup(app, true); }
std::expected<void, std::string> app_setup_shared(shell::App& app) { return setup(app, false); }

int app_run(std::vector<std::string> args, std::string program) {
  shell::use_private_file_mode();
  raise_open_file_limit();
  // Blocks of 256 KiB and more (a stream's messages, their texts, large replies) are mapped on
  // their own and unmapped when freed. glibc would otherwise raise that threshold to the largest
  // block freed so far (up to 32 MiB) and carve such blocks from the arenas of whichever threads
  // made them, whose freed tops it keeps resident: after a stream of 1 MiB messages, hundreds
  // of megabytes that malloc_trim cannot give back. Fixing it turns that raising off.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  AppContext context = create_context();
  auto paths = resolve_paths(context);
  if (!paths) {
    std::fprintf(stderr, "error while running application: %s\n", paths.error().c_str());
    return 1;
  }

  auto taken = take_or_hand_over(paths->data_dir, args);
  if (!taken) {
    std::fprintf(stderr, "%s\n", taken.error().c_str());
    return 1;
  }
  if (!*taken) {
    std::printf("%s is already running; handed the arguments over\n", context.config.product_name.c_str());
    return 0;
  }
  std::optional<shell::InstanceLock> lock = std::move(*taken);
  auto tightened = prepare_private_dirs(*paths);
  if (!tightened) {
    std::fprintf(stderr, "error while running application: %s\n", tightened.error().c_str());
    return 1;
  }

  // The log's web-view output reaches the app once it exists.
  auto log_target = std::make_shared<WindowLogOutput>();
  setup_logging({true, paths->log_dir / (context.config.product_name + ".log"),
                 [log_target](std::string_view level, std::string_view line) { log_target->deliver(level, line); }});
  for (const auto& warning : *tightened) app_log().warn("{}", warning);

  shell::App app = shell::App::create(app_paths(*paths));
  app.add_addon({"log", nullptr, {}});
  app.add_addon({"single-instance",
                 [&lock](shell::App& self) -> std::expected<void, std::string> {
                   auto listening = lock->listen(
                       self, [weak = shell::WeakApp(self)](shell::Handover handover) {
                         if (auto running = weak.lock()) on_second_instance(*running, handover.args, handover.cwd);
                       });
                   if (!listening) return std::unexpected(listening.error().text);
                   return {};
                 },
                 {}});
  app.add_addon(clipboard_addon());
  app.add_addon(opener_addon(true));
  app.add_addon(deep_link_addon(context.config.deep_link_schemes));
  app.add_addon(shell_addon());
  app.add_addon(dialog_addon());
  app.add_addon(os_info_addon());
  app.add_addon(file_access_addon());
  app.add_addon(window_addon());
  app.add_addon(models_db_addon());
  app.add_addon(plugins_ext::plugins_addon());
  app.add_addon(fonts_addon());
  app.add_addon(updater_addon());
  app.set_setup(app_setup);
  app.set_invoke_handler(app_commands::handle_invoke);
  if (auto enforced = enforce_permissions(app, context); !enforced) {
    app_log().error("error while running application: {}", enforced.error());
    app.shutdown();
    return 1;
  }

  app_log().info("Starting {} {} with data directory {}", context.config.product_name,
                 context.config.version, paths->data_dir.string());
  if (auto built = app.build(); !built) {
    app_log().error("error while running application: {}", built.error());
    app.shutdown();
    return 1;
  }

  auto server = shell::IpcServer::start(app, shell::random_token());
  if (!server) {
    app_log().error("error while running application: {}", server.error().text);
    app.shutdown();
    return 1;
  }
  auto assets = start_asset_route(app, context.config);
  if (!assets) {
    app_log().error("error while running application: {}", assets.error());
    (*server)->stop();
    app.shutdown();
    return 1;
  }
  fs::path connection_file = paths->data_dir / shell::kConnectionFileName;
  log_target->attach(app);
  app.manage_shared(log_target);  // for tasks that send after the lines logged so far

  boost::asio::signal_set signals(app.runtime().context(), SIGINT, SIGTERM);
  signals.async_wait([weak = shell::WeakApp(app)](const boost::system::error_code& error, int) {
    if (auto running = weak.lock(); running && !error) running->request_exit(0);
  });

  install_focus_checks(app);
  ShutdownDeadline deadline;
  int code = app.run([&](shell::App& self, shell::RunEvent event) {
    if (event == shell::RunEvent::ExitRequested) {
      deadline.arm(kShutdownLimit);
      // The first exit request waits (at most about 10 s) for the plugin runtime to stop.
      (void)plugins_ext::on_exit_requested(self);
    }
    if (event != shell::RunEvent::Ready) return;
    on_ready_open_main_window(self);
    // Written once a window exists, so that a client reading it always has one to attach to.
    if (auto written = shell::write_connection_file(
            connection_file,
            {(*server)->port(), (*server)->token(), static_cast<std::int64_t>(getpid()), (*assets)->base_url()});
        !written) {
      app_log().error("error while running application: {}", written.error().text);
      self.request_exit(1);
      return;
    }
    app_log().info("Ready: call commands with `quib call COMMAND JSON` (connection file {})",
                   connection_file.string());
    print_ready_banner(paths->data_dir, program, context.config.identifier,
                       paths->log_dir / (context.config.product_name + ".log"));
  });

  app_log().info("Shutting down");
  log_target->detach();
  // In order: no caller can start anything once the sessions are gone; the running sends are
  // cancelled and close their records while the services they write through still run; then the
  // services go.
  (*server)->stop();
  (*assets)->stop();
  fs::remove(connection_file);
  boost::system::error_code ignored;
  signals.cancel(ignored);
  const bool git_stopped = stop_git(app);
  ws_ext::stop_connections(app, kWebsocketStopLimit);
  stop_grpc_calls(app, kGrpcStopLimit);
  // Work still held (a send on a stuck disk, git on a damaged repository) would have what it
  // uses destroyed under it: the program ends without destroying anything.
  if (!stop_sends(app) || !git_stopped) {
    spdlog::default_logger()->flush();
    std::_Exit(code == 0 ? 1 : code);
  }
  // The calls still running (a gRPC reflection, a plugin's answer) have no caller to answer now:
  // what they wait on ends with them, and the runtime's threads they hold can be joined. After
  // the sends, whose records then say the program stopped them.
  app_commands::cancel_calls_in_flight(app);
  const bool restart = app.restart_requested();
  deadline.arm(kShutdownLimit);  // an exit without a request (the last window closed)
  app.shutdown();
  lock->stop_listening();
  deadline.disarm();
  app_log().info("Stopped");
  spdlog::default_logger()->flush();
  if (restart) restart_program(std::move(lock));
  return code;
}

std::expected<fs::path, std::string> data_directory() {
  auto paths = resolve_paths(create_context());
  if (!paths) return std::unexpected(paths.error());
  return paths->data_dir;
}

namespace {

// What an in-process call waits on: its outcome, or the caller's interrupt meanwhile, which
// triggers the call's cancel event in its application, once. The ending signals are blocked from
// before the application's threads start (they inherit it) and taken by this thread's wait alone,
// so no call of theirs is interrupted.
class InProcessWait {
 public:
  explicit InProcessWait(int interrupt_fd) : interrupt_fd_(interrupt_fd) {
    sigset_t ending;
    sigemptyset(&ending);
    for (int each : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, each);
    ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    done_fd_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~InProcessWait() {
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    if (done_fd_ >= 0) ::close(done_fd_);
  }
  InProcessWait(const InProcessWait&) = delete;
  InProcessWait& operator=(const InProcessWait&) = delete;

  // Called once, from the thread the call ends on.
  void ended(std::exception_ptr escaped, rpc::Outcome outcome) {
    {
      const std::lock_guard lock(mutex_);
      escaped_ = std::move(escaped);
      outcome_ = std::move(outcome);
      done_ = true;
    }
    changed_.notify_one();
    if (done_fd_ >= 0) (void)!::eventfd_write(done_fd_, 1);
  }

  // The call's outcome; `interrupted` runs once if the interrupt comes first.
  rpc::Outcome wait(const std::function<void()>& interrupted) {
    bool heard = interrupt_fd_ < 0;
    while (done_fd_ >= 0 && !finished()) {
      pollfd fds[] = {{done_fd_, POLLIN, 0}, {heard ? -1 : interrupt_fd_, POLLIN, 0}};
      if (::ppoll(fds, 2, nullptr, &before_) < 0 && errno != EINTR) break;
      if (!heard && (fds[1].revents & POLLIN) != 0) {
        heard = true;
        interrupted();
      }
    }
    // A second signal now ends the program at once (the interrupt's handler is gone by then), as
    // it does while the call runs.
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    if (escaped_) std::rethrow_exception(escaped_);
    return std::move(outcome_);
  }

 private:
  bool finished() {
    const std::lock_guard lock(mutex_);
    return done_;
  }

  const int interrupt_fd_;
  sigset_t before_{};
  int done_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::exception_ptr escaped_;
  rpc::Outcome outcome_;
};

}  // namespace

std::expected<std::string, CallFailure> call_command(const CallRequest& call) {
  auto failed = [](std::string text) { return std::unexpected(CallFailure{std::move(text)}); };
  shell::use_private_file_mode();
  AppContext context = create_context();
  auto paths = resolve_paths(context);
  if (!paths) return failed(paths.error());

  shell::IpcClient::Options options;
  options.window = call.window;
  options.timeout = std::chrono::minutes(10);
  options.broadcasts = false;  // as the front's own call: a change broadcast is not read
  const std::string cancel_event = call.interrupt_fd >= 0 ? call.cancel_event : std::string();
  options.cancel_event = cancel_event;
  auto lock = take_for_call(paths->data_dir,
                            [&] { return shell::connect_running_copy(paths->data_dir, options); });
  if (!lock) return failed(lock.error());
  if (auto* client = std::get_if<shell::IpcClient>(&*lock)) {
    // The cancel goes on the call's own connection, written by its own wait.
    if (!cancel_event.empty()) client->watch_interrupt(call.interrupt_fd);
    auto reply = client->rpc(call.command, call.payload_json, call.cwd, call.workspace);
    if (!reply) return failed(std::move(reply.error()));
    return std::move(*reply);
  }
  auto& held = std::get<HeldLock>(*lock);
  if (auto why = app_commands::needs_running_copy(call.command)) {
    return std::unexpected(CallFailure{
        call.command + " " + std::string(*why) + ", which only a running copy can do: no copy of " +
            context.config.product_name + " runs on " + paths->data_dir.string() +
            "; start one with `quib` (or ./scripts/run) in another terminal, then call again",
        true});
  }

  auto tightened = prepare_private_dirs(*paths);
  if (!tightened) return failed(tightened.error());
  const std::string label = call.window.empty() ? std::string(kMainLabelPrefix) + "0" : call.window;
  if (label != std::string(kMainLabelPrefix) + "0") {
    return failed("window not found: " + label + " (no copy of " + context.config.product_name + " runs on " +
                  paths->data_dir.string() + ", and only a running copy keeps the windows opened in it)");
  }
  std::fprintf(stderr, "quib: no running copy: ran in-process on data directory %s\n",
               paths->data_dir.c_str());

  // Before the application's first thread.
  InProcessWait waiting(cancel_event.empty() ? -1 : call.interrupt_fd);
  setup_logging({false, paths->log_dir / (context.config.product_name + ".log"), nullptr});
  for (const auto& warning : *tightened) app_log().warn("{}", warning);
  shell::App app = shell::App::create(app_paths(*paths), 1, 1);
  app.add_addon(window_addon());
  app.add_addon(models_db_addon());
  // One command: the runtime starts only if that command asks for a plugin.
  plugins_ext::BootOptions boot;
  boot.on_first_use = true;
  app.add_addon(plugins_ext::plugins_addon(std::nullopt, boot));
  app.set_setup(held.exclusive ? app_setup : app_setup_shared);
  if (auto built = app.build(); !built) {
    app.shutdown();
    return failed(built.error());
  }
  // Set up alone (migrations, maintenance); the call itself runs beside any others.
  if (held.exclusive) {
    if (auto shared = held.lock.share(); !shared) {
      app.shutdown();
      return failed(shared.error().text);
    }
  }
  open_first_window(app);
  auto window = app.get_window(label);
  // The call's warnings, printed as the front prints those a running copy sends.
  auto warn = [](const std::string& warning) { std::fprintf(stderr, "quib: warning: %s\n", warning.c_str()); };
  boost::asio::co_spawn(
      app.runtime().executor(),
      app_commands::rpc(*window, app.state<app_commands::Router>(), call.command,
                        rpc::JsonText{nullptr, call.payload_json}, call.cwd, call.workspace, warn, cancel_event),
      [&waiting](std::exception_ptr escaped, rpc::Outcome outcome) { waiting.ended(escaped, std::move(outcome)); });
  rpc::Outcome outcome = waiting.wait([&app, &cancel_event] { app.trigger(cancel_event, "null"); });
  stop_git(app);
  ws_ext::stop_connections(app, kWebsocketStopLimit);
  stop_grpc_calls(app, kGrpcStopLimit);
  (void)stop_sends(app);
  app.shutdown();
  if (!outcome) return failed(std::move(outcome.error()));
  return std::move(*outcome);
}

}  // namespace quib::app_client
