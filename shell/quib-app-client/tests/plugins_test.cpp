// The plugins add-on with our runtime and the test plugins: the start-up's load errors, the
// plugin list of the whole picture, requests from plugins answered while a template function
// runs, and the exit hook.
#include <chrono>
#include <mutex>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.hpp"
#include "program_fixture.hpp"
#include "quib/models/environment.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using namespace std::chrono_literals;

class PluginsApp : public AppFixture {
 public:
  explicit PluginsApp(std::filesystem::path dir = temp_dir()) : AppFixture(true, std::move(dir)) { start(); }

  Json call(shell::IpcClient& client, std::string_view command, const Json& payload) {
    auto reply = client.rpc(command, payload.dump());
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? Json::parse(*reply) : Json();
  }
};

// What wait_ready gives, as text: the manager's port, or the error's message.
std::string asio_wait_ready(shell::App& app) {
  auto future = boost::asio::co_spawn(app.runtime().executor(), plugins_ext::plugin_manager(app),
                                      boost::asio::use_future);
  auto ready = future.get();
  return ready ? "ready" : ready.error().message();
}

// A data directory whose database already knows a plugin that cannot start.
std::filesystem::path dir_with_broken_plugin(std::string& broken) {
  auto dir = temp_dir();
  broken = (dir / "broken-plugin").string();
  std::filesystem::create_directories(broken);
  std::ofstream(std::filesystem::path(broken) / "package.json") << R"({"name":"broken","version":"1"})";
  std::ofstream(std::filesystem::path(broken) / "index.js") << "throw new Error('no');\n";
  auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
  EXPECT_TRUE(databases);
  models::Plugin plugin;
  plugin.directory = broken;
  plugin.enabled = true;
  auto stored = databases->query_manager.with_tx(
      [&](models::ClientDb& db) { return models::upsert_plugin(db, plugin, models::UpdateSourceBackground{}); });
  EXPECT_TRUE(stored);
  return dir;
}

TEST(PluginsAddon, InitErrorsAreHandedOverOnce) {
  std::string broken;
  PluginsApp app(dir_with_broken_plugin(broken));
  auto client = app.client("main_0");
  EXPECT_EQ(app.call(client, "cmd_plugin_init_errors", Json::object()),
            Json::array({Json::array({broken, "Unknown event received"})}));
  EXPECT_EQ(app.call(client, "cmd_plugin_init_errors", Json::object()), Json::array());

  // The whole picture lists the plugins as the manager resolves them: the three bundled ones and
  // the one from the file system.
  auto models = Json::parse(app.call(client, "models_workspace_models", Json::object()).get<std::string>());
  int plugins = 0;
  for (const auto& model : models) plugins += model["model"] == "plugin";
  EXPECT_EQ(plugins, 4);
}

TEST(PluginsAddon, CleanStartHasNoInitErrors) {
  PluginsApp app;
  auto client = app.client("main_0");
  EXPECT_EQ(app.call(client, "cmd_plugin_init_errors", Json::object()), Json::array());
}

TEST(PluginsAddon, AnswersRequestsFromPlugins) {
  PluginsApp app;
  auto client = app.client("main_0");
  const auto workspace = app.call(client, "models_upsert", {{"model", {{"model", "workspace"}, {"name", "W"}}}});
  // The plugin shows a toast while its function runs: the windows get it, the plugin its answer.
  std::vector<std::string> toasts;
  std::mutex toasts_mutex;
  const auto listener = app.app().listen("show_toast", [&](shell::ListenerId, const std::string& payload) {
    std::lock_guard lock(toasts_mutex);
    toasts.push_back(payload);
  });
  EXPECT_EQ(app.call(client, "cmd_render_template",
                     {{"workspaceId", workspace}, {"template", "${[ test.toast(message='hi') ]}"}}),
            "shown");
  // A request that is not a plugin's to send comes back as an error reply.
  EXPECT_EQ(app.call(client, "cmd_render_template",
                     {{"workspaceId", workspace}, {"template", "${[ test.host(type='import_request') ]}"}}),
            "error: Unsupported plugin request in app host handler: import_request");
  app.app().unlisten(listener);
  std::lock_guard lock(toasts_mutex);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(Json::parse(toasts[0])["message"], "hi");
}

TEST(PluginsAddon, TheFirstExitRequestWaitsForTheRuntime) {
  PluginsApp app;
  auto client = app.client("main_0");
  // Booted: a command that needs the manager has it.
  EXPECT_EQ(app.call(client, "cmd_plugin_init_errors", Json::object()), Json::array());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(plugins_ext::on_exit_requested(app.app()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(plugins_ext::on_exit_requested(app.app()));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);  // nothing left to wait for
  // The runtime is gone: a call into plugins fails with the closed channel.
  auto reply = client.rpc("cmd_render_template",
                          Json{{"workspaceId", "wk_x"}, {"template", "${[ test.upper(text='a') ]}"}}.dump());
  ASSERT_FALSE(reply);
}

TEST(PluginsAddon, RendersBlockingOnACallersThread) {
  PluginsApp app;
  auto window = app.app().get_window("main_0");
  ASSERT_TRUE(window);
  models::Environment near;
  near.variables = {{true, "name", "near", std::nullopt}};
  models::Environment far;
  far.variables = {{true, "name", "far", std::nullopt}, {false, "off", "x", std::nullopt}};
  using plugins_ext::render_template_blocking;
  EXPECT_EQ(render_template_blocking(*window, "", {}), "");
  EXPECT_EQ(render_template_blocking(*window, "plain text", {}), "plain text");
  EXPECT_EQ(render_template_blocking(*window, "${[ test.upper(text=name) ]}/${[ test.purpose() ]}", {near, far}),
            "NEAR/send");
  EXPECT_EQ(render_template_blocking(*window, "${[ off ]}", {near, far}),
            std::unexpected(std::string(R"(Failed to render template: VariableNotFound("off"))")));
  EXPECT_EQ(render_template_blocking(*window, "${[ nope() ]}", {}),
            std::unexpected(std::string("Failed to render template: RenderError(\"Template function nope(\u2026) not found \")")));
}

TEST(PluginsAddon, ABootPastItsLimitIsAnError) {
  auto dir = temp_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "silent.cjs") << "setInterval(() => {}, 1000);\n";  // never connects
  auto paths = test_plugin_paths(dir);
  paths.runtime_script = dir / "silent.cjs";
  shell::App app = shell::App::create({dir.string(), (dir / "logs").string(), ""}, 2, 2);
  app.add_addon(models_db_addon());
  plugins_ext::BootOptions options;
  options.limit = 500ms;
  app.add_addon(plugins_ext::plugins_addon(paths, options));
  ASSERT_TRUE(app.build());
  auto ready = asio_wait_ready(app);
  EXPECT_EQ(ready, "Plugin error: Plugin error: Timed out starting the plugin runtime");
  app.shutdown();
  std::filesystem::remove_all(dir);
}

// A one-command run starts the runtime only when the command asks for the manager; the running
// program starts it at set-up.
TEST(PluginsAddon, TheRuntimeStartsAtSetUpOrOnFirstUse) {
  for (const bool on_first_use : {false, true}) {
    SCOPED_TRACE(on_first_use ? "on first use" : "at set-up");
    auto dir = temp_dir();
    shell::App app = shell::App::create({dir.string(), (dir / "logs").string(), ""}, 2, 2);
    app.add_addon(models_db_addon());
    plugins_ext::BootOptions options;
    options.on_first_use = on_first_use;
    app.add_addon(plugins_ext::plugins_addon(test_plugin_paths(dir), options));
    ASSERT_TRUE(app.build());
    auto& handle = app.state<plugins_ext::PluginManagerHandle>();
    EXPECT_EQ(handle.boot_started(), !on_first_use);
    if (on_first_use) {
      // Never asked for: the exit has nothing to wait for.
      EXPECT_TRUE(plugins_ext::on_exit_requested(app));
      EXPECT_FALSE(handle.boot_started());
    }
    EXPECT_EQ(asio_wait_ready(app), "ready");
    EXPECT_TRUE(handle.boot_started());
    app.shutdown();
    std::filesystem::remove_all(dir);
  }
}

// The program as `./scripts/run` starts it: the runtime beside it, the test plugins bundled.
class PluginsProgram : public test_support::ProgramFixture {
 protected:
  // `quib call COMMAND JSON`: its standard output, less the line end.
  std::string call(const std::string& command, const std::string& json) {
    auto result = run({"call", command, json});
    EXPECT_EQ(result.code, 0) << result.err;
    std::string out = std::move(result.out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(PluginsProgram, TheRunningProgramRendersThroughItsRuntimeAndStopsIt) {
  running_ = spawn({}, "app");
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = std::filesystem::exists(dir_ / "data" / "ipc.json");
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << read_file(dir_ / "app.out");
  EXPECT_EQ(call("cmd_plugin_init_errors", "{}"), "[]");
  const std::string workspace =
      Json::parse(call("models_upsert", R"({"model":{"model":"workspace","name":"W"}})")).get<std::string>();
  // Basic authentication through the bundled plugin, as the README's walkthrough shows it.
  http::test_support::Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  const Json request = {{"model", "http_request"}, {"workspaceId", workspace}, {"url", server.url("/private")},
                        {"authenticationType", "basic"},
                        {"authentication", {{"username", "ann"}, {"password", "secret"}}}};
  call("cmd_send_ephemeral_request", Json{{"request", request}}.dump());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic YW5uOnNlY3JldA==");

  EXPECT_EQ(stop_app(), 0);
  const std::string log = read_file(dir_ / "app.out");
  for (const char* line : {"Starting plugin runtime node=", "vendored/plugin-runtime/index.cjs",
                           "][quib_plugins::nodejs] Booted plugin @quib/auth-basic",
                           "Exiting plugin runtime due to app exit", "Killed plugin runtime",
                           "][quib_plugins::manager] Plugin runtime exited"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace quib::app_client
