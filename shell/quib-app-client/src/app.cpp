// The program's run and the set-up step. The shell's other add-ons (clipboard, opener, shell,
// dialog, operating-system information, file access) and the plugins, fonts and updater add-ons
// take their places in the registration order as they are built.
#include "quib/app_client/app.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "quib/app_client/config.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/services.hpp"
#include "quib/http/manager.hpp"
#include "quib/lifecycle/startup_cleanup.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/paths.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/shell/single_instance.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMainLabelPrefix = "main_";

std::string json_text(std::string_view text) {
  return codec::Json(text).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

std::expected<std::string, std::string> text_argument(const codec::Json& args,
                                                      std::string_view key,
                                                      std::string_view command) {
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(json_text("invalid args `" + std::string(key) + "` for command `" +
                                     std::string(command) + "`: command " + std::string(command) +
                                     " missing required key " + std::string(key)));
  }
  return found->get<std::string>();
}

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

shell::AppPaths app_paths(const Paths& paths) {
  return {paths.data_dir.string(), paths.log_dir.string(), paths.resource_dir.string()};
}

void open_first_window(shell::App& app) {
  shell::WindowConfig config;
  config.label = std::string(kMainLabelPrefix) + "0";
  config.title = std::string(kProductName);
  auto window = app.create_window(std::move(config));
  if (!window) app_log().error("Failed to create the first window: {}", window.error().text);
}

}  // namespace

shell::Addon window_addon() {
  shell::Addon addon{std::string(kWindowAddon),
                     [](shell::App& app) -> std::expected<void, std::string> {
                       app.manage_shared(std::make_shared<WindowAddonState>());
                       return {};
                     },
                     {}};
  addon.commands.emplace("set_title", [](const shell::Window& window, const codec::Json& args)
                                          -> std::expected<std::string, std::string> {
    auto title = text_argument(args, "title", "set_title");
    if (!title) return std::unexpected(title.error());
    shell::Window(window).set_title(std::move(*title));
    return "null";
  });
  // This platform has no window theme to set: the colour is read and dropped.
  addon.commands.emplace("set_theme", [](const shell::Window&, const codec::Json& args)
                                          -> std::expected<std::string, std::string> {
    auto colour = text_argument(args, "bgColor", "set_theme");
    if (!colour) return std::unexpected(colour.error());
    return "null";
  });
  return addon;
}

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

std::expected<void, std::string> app_setup(shell::App& app) {
  // Read before anything of this run can write a body: the sweep leaves newer files alone.
  const auto started = std::chrono::system_clock::now();
  fs::path responses_dir = fs::path(app.paths().data_dir) / "responses";
  app.manage(ResponsesDir{responses_dir});

  // Start-up maintenance: a failure leaves the databases as they were and start-up goes on.
  if (auto cleaned = lifecycle::run_startup_maintenance(query_manager_state(app)); !cleaned) {
    app_log().error("on_launch hook failed: {}", cleaned.error().debug());
  }
  // The orphaned bodies grow with the history, so they are swept while the program already
  // answers; dropping the registry at shutdown stops and joins the sweep.
  app.manage_shared(std::make_shared<lifecycle::OrphanSweep>(
      query_manager_state(app), blob_manager_state(app), responses_dir, started));

  app.manage(app_commands::build_router());

  app.manage_shared(std::make_shared<http::HttpConnectionManager>());
  // Next, as their subsystems arrive: the encryption manager, the deep-link listener, the
  // updater and notifier states, the gRPC handle (with the protoc paths below the resource
  // directory) and the WebSocket manager.

  auto db = query_manager_db(app);
  // The pool's sentence alone, as the set-up has always reported it.
  if (!db) return std::unexpected(db.error().payload());
  auto settings = get_settings(*db);
  if (!settings) return std::unexpected(settings.error().message());
  app.state<WindowAddonState>().use_native_titlebar = settings->use_native_titlebar;
  return {};
}

std::vector<std::string> command_names() { return app_commands::build_router().names(); }

int app_run(std::vector<std::string> args) {
  AppContext context = create_context();
  auto paths = resolve_paths(context);
  if (!paths) {
    std::fprintf(stderr, "error while running application: %s\n", paths.error().c_str());
    return 1;
  }

  auto lock = shell::InstanceLock::try_acquire(paths->data_dir);
  if (!lock) {
    std::fprintf(stderr, "error while running application: %s\n", lock.error().text.c_str());
    return 1;
  }
  if (!*lock) {
    char cwd[4096] = {};
    auto handed = shell::hand_over(paths->data_dir, {args, getcwd(cwd, sizeof cwd) ? cwd : ""});
    if (!handed) {
      std::fprintf(stderr, "%s\n", handed.error().text.c_str());
      return 1;
    }
    std::printf("%s is already running; handed the arguments over\n", context.config.product_name.c_str());
    return 0;
  }

  // The log's web-view output reaches the app once it exists.
  auto log_target = std::make_shared<std::optional<shell::App>>();
  setup_logging({true, paths->log_dir / (context.config.product_name + ".log"),
                 [log_target](std::string_view level, std::string_view line) {
                   if (!*log_target) return;
                   codec::Json payload{{"level", level}, {"message", line}};
                   // Cannot fail, and a log line has nowhere to report a failure to.
                   (void)(*log_target)->emit_all(
                       kLogEvent, payload.dump(-1, ' ', false, codec::Json::error_handler_t::replace));
                 }});

  shell::App app = shell::App::create(app_paths(*paths));
  app.add_addon({"log", nullptr, {}});
  app.add_addon({"single-instance",
                 [&lock](shell::App& self) -> std::expected<void, std::string> {
                   auto listening = (*lock)->listen(
                       self, [weak = shell::WeakApp(self)](shell::Handover handover) {
                         if (auto running = weak.lock()) on_second_instance(*running, handover.args, handover.cwd);
                       });
                   if (!listening) return std::unexpected(listening.error().text);
                   return {};
                 },
                 {}});
  app.add_addon(deep_link_addon(context.config.deep_link_schemes));
  app.add_addon(window_addon());
  app.add_addon(models_db_addon());
  app.set_setup(app_setup);
  app.set_invoke_handler(app_commands::handle_invoke);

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
  fs::path connection_file = paths->data_dir / shell::kConnectionFileName;
  *log_target = app;

  boost::asio::signal_set signals(app.runtime().context(), SIGINT, SIGTERM);
  signals.async_wait([weak = shell::WeakApp(app)](const boost::system::error_code& error, int) {
    if (auto running = weak.lock(); running && !error) running->request_exit(0);
  });

  int code = app.run([&](shell::App& self, shell::RunEvent event) {
    if (event != shell::RunEvent::Ready) return;
    open_first_window(self);
    // Written once a window exists, so that a client reading it always has one to attach to.
    if (auto written = shell::write_connection_file(
            connection_file,
            {(*server)->port(), (*server)->token(), static_cast<std::int64_t>(getpid())});
        !written) {
      app_log().error("error while running application: {}", written.error().text);
      self.request_exit(1);
      return;
    }
    app_log().info("Ready: call commands with `quib call COMMAND JSON` (connection file {})",
                   connection_file.string());
  });

  app_log().info("Shutting down");
  *log_target = std::nullopt;
  (*server)->stop();
  fs::remove(connection_file);
  boost::system::error_code ignored;
  signals.cancel(ignored);
  app.shutdown();
  (*lock)->stop_listening();
  app_log().info("Stopped");
  spdlog::default_logger()->flush();
  return code;
}

std::expected<std::string, std::string> call_command(const std::string& command,
                                                     const std::string& payload_json) {
  auto payload = codec::Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return std::unexpected("the parameters are not JSON: " + payload_json);

  AppContext context = create_context();
  auto paths = resolve_paths(context);
  if (!paths) return std::unexpected(paths.error());

  // A running copy answers through its IPC server.
  if (auto info = shell::read_connection_file(paths->data_dir / shell::kConnectionFileName)) {
    if (auto client = shell::IpcClient::connect(info->port, {info->token, "", "", std::chrono::minutes(10)})) {
      return client->rpc(command, payload.dump());
    }
  }

  // None runs: this process takes the data directory for the one call.
  auto lock = shell::InstanceLock::try_acquire(paths->data_dir);
  if (!lock) return std::unexpected(lock.error().text);
  if (!*lock) return std::unexpected(std::string("a running copy holds the data directory but does not answer"));

  setup_logging({false, paths->log_dir / (context.config.product_name + ".log"), nullptr});
  shell::App app = shell::App::create(app_paths(*paths), 1, 1);
  app.add_addon(window_addon());
  app.add_addon(models_db_addon());
  app.set_setup(app_setup);
  if (auto built = app.build(); !built) {
    app.shutdown();
    return std::unexpected(built.error());
  }
  open_first_window(app);
  auto window = app.get_window(std::string(kMainLabelPrefix) + "0");
  auto future = boost::asio::co_spawn(
      app.runtime().executor(),
      app_commands::rpc(*window, app.state<app_commands::Router>(), command, std::move(payload)),
      boost::asio::use_future);
  rpc::Outcome outcome = future.get();
  app.shutdown();
  return outcome;
}

}  // namespace quib::app_client
