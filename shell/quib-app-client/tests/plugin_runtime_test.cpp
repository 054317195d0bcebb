// The plugin runtime as the application sees it, with real Node.js, the bundled plugins, the test
// plugins (the misbehaving ones among them) and real servers on 127.0.0.1: one plugin's faults
// leave the other plugins and every send working; a runtime killed is back within seconds and
// the calls that waited for it fail at once; a plugin's init asks the core; an export as deep as
// the store keeps imports back.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.hpp"
#include "quib/plugins/bytes.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/shell/runtime.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using http::test_support::Server;
using namespace std::chrono_literals;

// The bundled and test plugins with the misbehaving ones and one whose init asks the core.
plugins_ext::PluginPaths paths_with_extra_plugins(const fs::path& data_dir) {
  auto paths = bundled_and_test_plugin_paths(data_dir);
  for (const char* name : {"faults", "init-asks"}) {
    fs::create_directory_symlink(fs::path(QUIB_SOURCE_DIR) / "plugin-runtime" / "tests" / "fixtures" / "extra" / name,
                                 paths.vendored_plugin_dir / name);
  }
  return paths;
}

class PluginRuntime : public ::testing::Test {
 protected:
  PluginRuntime() : dir_(temp_dir()), fixture_(true, dir_, paths_with_extra_plugins(dir_)) {}

  void SetUp() override {
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  }

  std::expected<std::string, std::string> render(const std::string& text, shell::IpcClient* client = nullptr) {
    auto reply = (client ? client : &*client_)
                     ->rpc("cmd_render_template", Json{{"workspaceId", workspace_}, {"template", text}}.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply).get<std::string>();
  }

  // A stored request with Basic authentication sent to `server`: the Authorization header it
  // got, or the send's error.
  std::string basic_send(Server& server) {
    const std::string id = new_id(*client_, {{"model", "http_request"}, {"workspaceId", workspace_}, {"name", "R"},
                                             {"url", server.url("/basic")}, {"authenticationType", "basic"},
                                             {"authentication", {{"username", "ann"}, {"password", "pw"}}}});
    const auto before = server.requests().size();
    auto reply = client_->rpc("cmd_send_http_request", Json{{"requestId", id}}.dump());
    if (!reply) return "rpc failed: " + reply.error();
    const Json sent = Json::parse(*reply);
    if (!sent["error"].is_null()) return "send failed: " + sent["error"].get<std::string>();
    if (server.requests().size() != before + 1) return "nothing reached the server";
    return server.requests().back().header("Authorization");
  }

  plugins::PluginManager manager() {
    auto future = boost::asio::co_spawn(fixture_.app().runtime().executor(),
                                        plugins_ext::plugin_manager(fixture_.app()), boost::asio::use_future);
    auto ready = future.get();
    EXPECT_TRUE(ready) << ready.error().message();
    return *ready;
  }

  fs::path dir_;
  AppFixture fixture_;
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
  const std::string basic_ = "Basic " + plugins::base64_encode("ann:pw");
};

TEST_F(PluginRuntime, OnePluginsFaultsLeaveTheOthersAndTheSendsWorking) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("echo"); });
  EXPECT_EQ(render("${[ fault.reject() ]}"), "rejected");
  EXPECT_EQ(render("${[ fault.timer() ]}"), "armed");
  auto exited = render("${[ fault.exit() ]}");
  ASSERT_FALSE(exited);
  EXPECT_NE(exited.error().find("Plugin quib-plugin-test-faults exited (exit code 3)"), std::string::npos) << exited.error();
  EXPECT_EQ(basic_send(server), basic_);
  EXPECT_EQ(render("${[ test.upper(text='after') ]}"), "AFTER");

  // A hook in an endless loop, on a client of its own: the others wait for it at most a summary's
  // time-out, after which it is stopped and started again, and its own call fails.
  auto second = fixture_.client("main_0");
  auto looping = std::async(std::launch::async, [&] { return render("${[ fault.loop() ]}", &second); });
  ASSERT_EQ(looping.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(basic_send(server), basic_);
  ASSERT_EQ(looping.wait_for(30s), std::future_status::ready);
  auto looped = looping.get();
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find("is stuck"), std::string::npos) << looped.error();
  EXPECT_EQ(render("${[ test.upper(text='still') ]}"), "STILL");
  EXPECT_EQ(render("${[ fault.count() ]}"), "1");
  EXPECT_EQ(basic_send(server), basic_);
}

TEST_F(PluginRuntime, AKilledRuntimeIsBackWithinSecondsAndTheCallWaitingForItFailsAtOnce) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("echo"); });
  ASSERT_EQ(basic_send(server), basic_);
  const int first = manager().runtime_pid();
  // A call that would wait two minutes for its answer, sent before the runtime dies.
  auto second = fixture_.client("main_0");
  auto waiting = std::async(std::launch::async, [&] { return render("${[ test.slow(ms='120000') ]}", &second); });
  ASSERT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto lost = waiting.get();
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().find("Grpc send error: channel closed"), std::string::npos) << lost.error();

  // Back within seconds: the next authenticated send works, through the same manager.
  std::string header;
  for (int i = 0; i < 300 && header != basic_; ++i) {
    header = basic_send(server);
    if (header != basic_) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(header, basic_);
  EXPECT_NE(manager().runtime_pid(), first);
  EXPECT_EQ(render("${[ test.upper(text='back') ]}"), "BACK");
}

TEST_F(PluginRuntime, APluginsInitAsksTheCore) {
  // At start-up, and when installed later.
  EXPECT_EQ(render("${[ init.seen() ]}"), "asked in init");
  const fs::path later = dir_ / "init-later";
  fs::create_directories(later);
  std::ofstream(later / "package.json") << R"({"name":"quib-plugin-init-later","version":"1.0.0"})";
  std::ofstream(later / "index.js")
      << "let seen = 'nothing';\n"
         "module.exports.plugin = {\n"
         "  init: async (ctx) => { seen = (await ctx.request('list_open_workspaces_request')).workspaces.length; },\n"
         "  templateFunctions: [{ name: 'later.seen', args: [], onRender: () => String(seen) }],\n"
         "};\n";
  auto installed = client_->rpc("cmd_plugins_install_from_directory", Json{{"directory", later.string()}}.dump());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(render("${[ later.seen() ]}"), "0");
}

// A JSON object nested `levels` deep (itself the first level).
Json nested(int levels) {
  Json value = Json::object();
  for (int level = 1; level < levels; ++level) value = Json{{"deeper", value}};
  return value;
}

TEST_F(PluginRuntime, AnExportAsDeepAsTheStoreKeepsImportsBack) {
  // The deepest authentication models_upsert takes.
  int deepest = 0;
  for (int levels = 130; levels > 100 && !deepest; --levels) {
    auto stored = client_->rpc("models_upsert", Json{{"model", {{"model", "http_request"}, {"workspaceId", workspace_},
                                                                {"name", "deep"}, {"authenticationType", "basic"},
                                                                {"authentication", nested(levels)}}}}
                                                    .dump());
    if (stored) deepest = levels;
  }
  ASSERT_GT(deepest, 120);
  auto exported = client_->rpc("cmd_export_data", Json{{"workspaceIds", {workspace_}}, {"includePrivateEnvironments", true}}.dump());
  ASSERT_TRUE(exported) << exported.error();
  const fs::path file = dir_ / "export.json";
  std::ofstream(file) << Json::parse(*exported).get<std::string>();

  auto plan = client_->rpc("cmd_import_data", Json{{"filePaths", {file.string()}}, {"urls", Json::array()},
                                                   {"destination", {{"type", "new_workspace"}}}}
                                                  .dump());
  ASSERT_TRUE(plan) << plan.error();
  auto written = client_->rpc("cmd_commit_import", Json{{"plan", Json::parse(*plan)}}.dump());
  ASSERT_TRUE(written) << written.error();
  const Json records = Json::parse(*written);
  ASSERT_EQ(records["httpRequests"].size(), 1u);
  EXPECT_NE(records["workspaces"][0]["id"], workspace_);
  EXPECT_EQ(records["httpRequests"][0]["authentication"], nested(deepest));
}

}  // namespace
}  // namespace quib::app_client
