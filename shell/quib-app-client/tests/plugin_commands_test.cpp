// The plugin commands through the command entry, with our runtime and the test plugins: the
// registry (served on 127.0.0.1), plugins from a directory and their removal, reload, package
// information, themes, the actions plugins offer and their running, and the forms of template
// functions and authentication schemes, with plugins and with none.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugins/install.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/shell/runtime.hpp"
#include "support/test_server.hpp"
#include "zip_fixture.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
namespace ht = http::test_support;
using codec::Json;
using namespace std::chrono_literals;

// Every payload of one event, kept while the test runs.
class Events {
 public:
  // The listener captures this, so the object has to stay where it was made until the destructor
  // has taken the listener off. The mutex covers the payloads, which the callback appends and
  // messages() reads.
  Events(shell::App& app, std::string event) : app_(app) {
    id_ = app_.listen(std::move(event), [this](shell::ListenerId, const std::string& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      heard_.notify_all();
    });
  }
  ~Events() { app_.unlisten(id_); }
  // The messages of the toasts heard, once `count` have come (at most 60 s).
  std::vector<std::string> messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked first, so toasts that came before the call count at once. On a
    // timeout the wait just ends and what was heard is returned, which may be fewer than asked
    // for: callers check the size before indexing.
    heard_.wait_for(lock, 60s, [&] { return payloads_.size() >= count; });
    std::vector<std::string> out;
    for (const auto& payload : payloads_) out.push_back(Json::parse(payload)["message"].get<std::string>());
    return out;
  }

 private:
  shell::App& app_;
  shell::ListenerId id_ = 0;
  std::mutex mutex_;
  std::condition_variable heard_;
  std::vector<std::string> payloads_;
};

// Makes the parent directories first, as an ofstream creates a file but no directories. The
// unnamed stream is closed when the statement ends, so the text is complete when a command loads
// the plugin.
void write_plugin_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Two plugins written at run time: one with actions on requests and folders that report what they
// were handed, a theme and an authentication scheme with an action; one with a request action
// only.
constexpr std::string_view kReporter = R"(
const report = (ctx, message) => ctx.toast.show({ message, color: 'info' });
module.exports.plugin = {
  httpRequestActions: [{ label: 'Report', icon: 'info', onSelect: (ctx, { httpRequest: r }) => report(ctx,
    JSON.stringify({ type: r.authenticationType, auth: r.authentication, headers: r.headers.map((h) => h.name) })) }],
  folderActions: [{ label: 'Name', onSelect: (ctx, { folder }) => report(ctx, 'folder ' + folder.name) }],
  themes: [{ id: 'reporter-dark', label: 'Reporter dark', dark: true, base: { surface: '#000' } }],
  authentication: {
    name: 'reporter-auth', label: 'Reporter', shortLabel: 'R',
    actions: [{ label: 'Say', onSelect: (ctx, { contextId, values }) => report(ctx, contextId + ':' + values.token) }],
    onApply: () => ({}),
  },
};
)";
// The action has neither an icon nor a handler: it is there to be listed, and shows that a missing
// icon is reported as null.
constexpr std::string_view kSecond = R"(
module.exports.plugin = { httpRequestActions: [{ label: 'Second' }] };
)";

class PluginCommands : public ::testing::Test {
 protected:
  // dir_ is declared before fixture_, which takes it. The registry server is declared before the
  // fixture too, so on the way down the client and the application go first, and the server is
  // still there while they end.
  PluginCommands() : dir_(temp_dir()), fixture_(true, dir_) {}

  void SetUp() override {
    // The address has to be set before start(), so that the application has the local registry
    // from its first request on.
    fixture_.app().state<plugins_ext::PluginRegistry>().base_url = registry_.url("/api/v1/plugins");
    fixture_.start();
    // The client is optional because it can be made only after the fixture has started, which is
    // later than the constructor.
    client_.emplace(fixture_.client("main_0"));
  }

  // The reply as JSON; an error reply as the text {"error": ...}.
  Json call(std::string_view command, const Json& payload) {
    // An error comes back as an ordinary JSON object, so comparing with the expected reply fails
    // and prints the error's text.
    auto reply = client_->rpc(command, payload.dump());
    return reply ? Json::parse(*reply) : Json{{"error", reply.error()}};
  }
  std::string error_of(std::string_view command, const Json& payload) {
    auto reply = client_->rpc(command, payload.dump());
    // The streamed part is evaluated when the expectation fails, which is just when the reply
    // holds a value to print.
    EXPECT_FALSE(reply) << command << " answered " << *reply;
    return reply ? "" : reply.error();
  }

  plugins::PluginManager manager() {
    // The coroutine runs on the application's own executor while the test's thread blocks on the
    // future. Called from a thread of that executor, the wait could hold up the very work it waits
    // for.
    auto future = boost::asio::co_spawn(fixture_.app().runtime().executor(),
                                        plugins_ext::plugin_manager(fixture_.app()), boost::asio::use_future);
    auto ready = future.get();
    EXPECT_TRUE(ready);
    return *ready;
  }
  std::vector<models::Plugin> records() {
    auto db = query_manager_db(fixture_.app());
    EXPECT_TRUE(db);
    auto all = models::list_plugins(*db);
    EXPECT_TRUE(all);
    std::vector<models::Plugin> out;
    for (auto& p : *all) {
      // Bundled plugins are left out, so the counts in the tests speak of the plugins they
      // installed or recorded themselves.
      if (p.source != models::PluginSource::Bundled) out.push_back(std::move(p));
    }
    return out;
  }
  // Writes a minimal plugin and installs it through the command. The path returned is the text
  // stored as the record's directory, so the tests use it to find the plugin again, both in the
  // records and in the manager.
  std::string install_local(const std::string& name, std::string_view code) {
    const fs::path dir = dir_ / "local" / name;
    write_plugin_file(dir / "package.json", R"({"name":")" + name + R"(","version":"1.0.0"})");
    write_plugin_file(dir / "index.js", code);
    const Json stored = call("cmd_plugins_install_from_directory", {{"directory", dir.string()}});
    EXPECT_EQ(stored["directory"], dir.string()) << stored.dump();
    return dir.string();
  }

  // Version records and archives of plugins; the update offers; every target asked.
  ht::Response registry(const ht::Request& request) {
    // The server calls this while the test's thread may be publishing, so both take the same lock.
    std::lock_guard lock(registry_mutex_);
    targets_.push_back(request.target);
    const std::string base = "/api/v1/plugins";
    // The fixed routes are tested before the names, so "search" and "updates" are not looked up as
    // plugins.
    if (request.target.starts_with(base + "/search")) return ht::reply(R"({"plugins":[]})");
    if (request.target == base + "/updates") return ht::reply(updates_);
    for (const auto& [key, archive] : archives_) {
      const auto at = key.find('@');
      const std::string name = key.substr(0, at), version = key.substr(at + 1);
      if (request.target == base + "/" + name + "/download?version=" + version) return ht::reply(archive);
      // Without a version the first matching key in the map's order answers: once 1.0.0 and 2.0.0
      // are both published, that is 1.0.0.
      if (request.target == base + "/" + name || request.target == base + "/" + name + "?version=" + version) {
        // The checksum is taken from the same bytes the download route serves, so record and
        // archive agree.
        return ht::reply(Json{{"id", "pv_" + name}, {"version", version}, {"url", "https://plugins.test/" + name},
                              {"name", name}, {"displayName", name}, {"checksum", plugins::install::sha256_hex(archive)},
                              {"yanked", false}}
                             .dump());
      }
    }
    return ht::reply("{}", 404);
  }
  void publish(const std::string& name, const std::string& version, const std::string& prefix) {
    std::lock_guard lock(registry_mutex_);
    // Publishing the same name and version again replaces the archive; another version is kept
    // beside the first under its own key.
    archives_.insert_or_assign(name + "@" + version, plugins::test_support::make_zip(
                                                         plugins::test_support::plugin_files(name, version, prefix)));
  }

  fs::path dir_;
  std::mutex registry_mutex_;
  std::map<std::string, std::string> archives_;  // "name@version" -> zip
  // An empty offer until a test sets one. The same text is served and compared with the command's
  // reply.
  std::string updates_ = R"({"plugins":[]})";
  std::vector<std::string> targets_;
  ht::Server registry_{[this](const ht::Request& request) { return registry(request); }};
  AppFixture fixture_;
  std::optional<shell::IpcClient> client_;
};

TEST_F(PluginCommands, RegistrySearchInstallAndUpdates) {
  // The query mixes a space, an ampersand and a two-byte letter. The target expected next has them
  // as "+", "%26" and "%C3%A9", so the ampersand does not start another parameter.
  EXPECT_EQ(call("cmd_plugins_search", {{"query", "a b&c \xC3\xA9"}}), Json::parse(R"({"plugins":[]})"));
  EXPECT_EQ(targets_.back(), "/api/v1/plugins/search?query=a+b%26c+%C3%A9");

  publish("quib-plugin-reg", "1.0.0", "reg");
  // A null version leaves the choice to the registry, which has just one version at this point.
  EXPECT_EQ(call("cmd_plugins_install", {{"name", "quib-plugin-reg"}, {"version", nullptr}}), Json(nullptr));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source, models::PluginSource::Registry);
  EXPECT_EQ(stored[0].directory, (dir_ / "installed-plugins" / "quib-plugin-reg").string());
  const std::string workspace = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  // The template calls a function of the plugin itself, so the answer tells which version is
  // loaded and not merely which one is recorded.
  EXPECT_EQ(call("cmd_render_template", {{"workspaceId", workspace}, {"template", "${[ reg.version() ]}"}}), "1.0.0");

  // The updates the registry offers, and installing them: a failure is passed over.
  publish("quib-plugin-reg", "2.0.0", "reg");
  // The first offer names a plugin that was never published, so fetching it gives 404. It stands
  // before the good one to show that the rest is still installed.
  updates_ = R"({"plugins":[{"name":"nope","version":"1"},{"name":"quib-plugin-reg","version":"2.0.0"}]})";
  EXPECT_EQ(call("cmd_plugins_updates", Json::object()), Json::parse(updates_));
  // The reply lists what was installed, so the offer that failed is missing from it.
  EXPECT_EQ(call("cmd_plugins_update_all", Json::object()),
            Json::parse(R"([{"name":"quib-plugin-reg","version":"2.0.0"}])"));
  EXPECT_EQ(call("cmd_render_template", {{"workspaceId", workspace}, {"template", "${[ reg.version() ]}"}}), "2.0.0");
  // The update took over the existing record: there is no second one for the new version.
  EXPECT_EQ(records().size(), 1u);

  // A name that climbs out of the directory is refused with an error about the name itself, not
  // with an answer from the registry.
  EXPECT_EQ(error_of("cmd_plugins_install", {{"name", "../x"}}),
            R"(Plugin error: Invalid plugin name "../x": it must be a relative path of plain names)");
  EXPECT_EQ(error_of("cmd_plugins_install", {{"name", "nope"}}),
            "API Error: 404 Not Found response to " + registry_.url("/api/v1/plugins/nope"));
}

TEST_F(PluginCommands, LocalPluginsReloadInfoAndThemes) {
  const std::string reporter = install_local("quib-plugin-reporter", kReporter);
  // The second installation of the same directory. The checks below want the same record id and a
  // single loaded handle, so it must replace the first and not stand beside it.
  const Json again = call("cmd_plugins_install_from_directory", {{"directory", reporter}});
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(again["id"], records()[0].id);
  EXPECT_EQ(again["source"], "filesystem");
  std::size_t handles = 0;
  // The comparison adds 1 for each loaded plugin from that directory.
  for (const auto& plugin : manager().plugins()) handles += plugin.dir() == reporter;
  EXPECT_EQ(handles, 1u);

  // A directory without package.json fails to load but is recorded first: enabled, from the
  // file system, journalled as the calling window's write; the failure names the record kept.
  // Its uninstall finds nothing loaded.
  fs::create_directories(dir_ / "bare");
  const std::string bare = (dir_ / "bare").string();
  const std::string failure = error_of("cmd_plugins_install_from_directory", {{"directory", bare}});
  auto kept = records();
  ASSERT_EQ(kept.size(), 2u);
  // The order of the two records is not relied on; the directory tells which is the new one.
  const models::Plugin recorded = kept[0].directory == bare ? kept[0] : kept[1];
  EXPECT_EQ(failure, "IO error: " + bare + "/package.json: No such file or directory; its plugins record " +
                         recorded.id + " was kept, and is loaded again at each start: cmd_plugins_uninstall {\"pluginId\":\"" +
                         recorded.id + "\"} removes it");
  EXPECT_EQ(recorded.directory, bare);
  EXPECT_TRUE(recorded.enabled);
  EXPECT_EQ(recorded.source, models::PluginSource::Filesystem);
  EXPECT_FALSE(manager().get_plugin_by_dir(bare));
  {
    auto db = query_manager_db(fixture_.app());
    ASSERT_TRUE(db);
    // Reads the journal from its beginning, up to 10000 rows, which leaves room for what the start
    // of the application wrote.
    auto journal = models::list_model_changes_since(*db, 0, 10000);
    ASSERT_TRUE(journal);
    int rows = 0;
    for (const auto& row : *journal) {
      // Rows without a payload, of other models and of other plugins are passed over, so the count
      // is of writes to this one record.
      if (!row.payload) continue;
      const auto* plugin = std::get_if<models::Plugin>(&row.payload->model);
      if (!plugin || plugin->id != recorded.id) continue;
      ++rows;
      EXPECT_EQ(row.payload->update_source,
                models::UpdateSource(models::UpdateSourceWindow{"main_0"}));
    }
    // One row: the record was written once, and the failed load afterwards did not write it again.
    EXPECT_EQ(rows, 1);
  }
  // The reply is the record removed, which still names its directory.
  EXPECT_EQ(call("cmd_plugins_uninstall", {{"pluginId", recorded.id}})["directory"], bare);
  EXPECT_EQ(records().size(), 1u);

  // Package information: the loaded plugin's, then the stand-by record for a directory without
  // a readable package.json.
  const Json info = call("cmd_plugin_info", {{"id", records()[0].id}});
  EXPECT_EQ(info["displayName"], "reporter");
  EXPECT_EQ(info["version"], "1.0.0");
  // The record is written straight to the database, past the install command, and its directory
  // was never made. This gives a plugin that is recorded but cannot be loaded.
  models::Plugin lost;
  lost.directory = (dir_ / "lost" / "plugin-dir").string();
  auto written = query_manager_state(fixture_.app()).with_tx([&](models::ClientDb& db) {
    return models::upsert_plugin(db, lost, models::UpdateSourceBackground{});
  });
  ASSERT_TRUE(written);
  // The stand-by record is built from the directory alone: the whole path as the name, and its
  // last part, "plugin-dir", as the name to display.
  EXPECT_EQ(call("cmd_plugin_info", {{"id", written->id}}),
            (Json{{"version", "Unavailable"}, {"name", lost.directory}, {"displayName", "plugin-dir"},
                  {"description", "Plugin metadata could not be loaded from " + lost.directory},
                  {"homepageUrl", nullptr}, {"repositoryUrl", nullptr}}));

  // A reload reports what did not load.
  EXPECT_EQ(call("cmd_reload_plugins", Json::object()),
            Json::array({Json::array({lost.directory, "IO error: " + lost.directory + "/package.json: No such file or directory"})}));

  // Every enabled plugin answers about themes; one offers one.
  const Json themes = call("cmd_get_themes", Json::object());
  // An error reply would be an object; stopping here shows its text before the loops below take it
  // for a list.
  ASSERT_TRUE(themes.is_array()) << themes.dump();
  EXPECT_EQ(themes.size(), 4u);  // three test plugins and the reporter
  int offered = 0;
  for (const auto& answer : themes) {
    for (const auto& theme : answer["themes"]) offered += theme["id"] == "reporter-dark";
  }
  EXPECT_EQ(offered, 1);

  // Uninstalled: the record goes with the plugin, the files stay.
  const Json removed = call("cmd_plugins_uninstall", {{"pluginId", again["id"]}});
  EXPECT_EQ(removed["directory"], reporter);
  // The record that could not be loaded is untouched by the other plugin's removal.
  EXPECT_TRUE(records().size() == 1u && records()[0].directory == lost.directory);
  EXPECT_FALSE(manager().get_plugin_by_dir(reporter));
  EXPECT_TRUE(fs::exists(fs::path(reporter) / "index.js"));
}

TEST_F(PluginCommands, ActionsRunWithInheritedValuesAndNotForDisabledPlugins) {
  const std::string reporter = install_local("quib-plugin-reporter", kReporter);
  const std::string second = install_local("quib-plugin-second", kSecond);
  // Actions are addressed by the ref id of the loaded plugin, not by the id of its record.
  const std::string reporter_ref = manager().get_plugin_by_dir(reporter)->ref_id();
  const std::string second_ref = manager().get_plugin_by_dir(second)->ref_id();

  // Every plugin's list, with its ref id; a plugin offering none of a kind lists none.
  const Json lists = call("cmd_http_request_actions", Json::object());
  ASSERT_TRUE(lists.is_array()) << lists.dump();
  std::map<std::string, Json> by_ref;
  // Keyed by ref id, so the checks do not depend on the order in which the plugins answered.
  for (const auto& entry : lists) by_ref[entry["pluginRefId"]] = entry["actions"];
  EXPECT_EQ(by_ref[reporter_ref], Json::parse(R"([{"label":"Report","icon":"info"}])"));
  EXPECT_EQ(by_ref[second_ref], Json::parse(R"([{"label":"Second","icon":null}])"));
  // The two installed here and three more.
  EXPECT_EQ(lists.size(), 5u);  // the three test plugins answer with empty lists

  // The request the plugin gets carries the authentication and headers in effect.
  const std::string workspace = new_id(*client_, {{"model", "workspace"}, {"name", "W"},
                                                 {"headers", {{{"name", "X-Workspace"}, {"value", "w"}, {"enabled", true}}}},
                                                 {"authenticationType", "basic"},
                                                 {"authentication", {{"username", "ann"}}}});
  const std::string folder = new_id(*client_, {{"model", "folder"}, {"workspaceId", workspace}, {"name", "Stored"}});
  // This request is never stored: the action gets it from the payload, while what it inherits
  // comes from the stored workspace through the stored folder. Its header is disabled, yet it
  // appears in the list expected below.
  const Json request = {{"model", "http_request"}, {"id", "rq_unsaved"}, {"workspaceId", workspace},
                        {"folderId", folder},
                        {"headers", {{{"name", "accept"}, {"value", "text/plain"}, {"enabled", false}}}}};
  // Listening starts before the first action is called; a toast shown earlier would be missed.
  Events toasts(fixture_.app(), "show_toast");
  EXPECT_EQ(call("cmd_call_http_request_action",
                 {{"req", {{"pluginRefId", reporter_ref}, {"index", 0}, {"args", {{"httpRequest", request}}}}}}),
            Json(nullptr));
  // A folder action gets the stored folder, whatever the front end sent.
  EXPECT_EQ(call("cmd_call_folder_action",
                 {{"req", {{"pluginRefId", reporter_ref}, {"index", 0},
                           {"args", {{"folder", {{"model", "folder"}, {"id", folder}, {"name", "Unsaved"}}}}}}}}),
            Json(nullptr));
  // Each action's toast is a request of its own from the plugin: they may arrive in either order.
  auto messages = toasts.messages(2);
  ASSERT_EQ(messages.size(), 2u);
  // The other message is a JSON object and starts with a brace, so the test for "folder" is enough
  // to put the two in a fixed order.
  if (messages[0].starts_with("folder")) std::swap(messages[0], messages[1]);
  // The request sets no authentication, so the type and values are the workspace's. The inherited
  // headers stand before the request's own.
  EXPECT_EQ(Json::parse(messages[0]),
            Json::parse(R"({"type":"basic","auth":{"username":"ann"},"headers":["User-Agent","X-Workspace","accept"]})"));
  EXPECT_EQ(messages[1], "folder Stored");

  // A ref id that no loaded plugin has is answered by an error naming it.
  EXPECT_EQ(error_of("cmd_call_http_request_action",
                     {{"req", {{"pluginRefId", "Xy12z"}, {"index", 0}, {"args", {{"httpRequest", request}}}}}}),
            "Plugin not found: Xy12z");
  // Here the plugin exists and the folder does not: the failed lookup of the folder is what is
  // reported.
  EXPECT_EQ(error_of("cmd_call_folder_action",
                     {{"req", {{"pluginRefId", reporter_ref}, {"args", {{"folder", {{"id", "fl_gone"}}}}}}}}),
            R"(Model not found: table "folders" id == "fl_gone")");

  // Switched off, its actions do not run.
  auto off = records()[0].directory == reporter ? records()[0] : records()[1];
  ASSERT_EQ(off.directory, reporter);
  off.enabled = false;
  ASSERT_TRUE(query_manager_state(fixture_.app()).with_tx([&](models::ClientDb& db) {
    return models::upsert_plugin(db, off, models::UpdateSourceBackground{});
  }));
  // The change was made in the database, behind the manager's back; the reload makes it take
  // effect. The empty list says that switching a plugin off is not a load error.
  EXPECT_EQ(call("cmd_reload_plugins", Json::object()), Json::array());
  // Looked up anew after the reload, so that the call below uses the ref id the plugin has now and
  // not the one from before.
  const auto disabled = manager().get_plugin_by_dir(off.directory);
  // A disabled plugin is still known to the manager, which is why the error below can give its
  // name and differs from the one for an unknown ref id.
  ASSERT_TRUE(disabled && !disabled->enabled());
  EXPECT_EQ(error_of("cmd_call_folder_action",
                     {{"req", {{"pluginRefId", disabled->ref_id()}, {"args", {{"folder", {{"id", folder}}}}}}}}),
            "Plugin error: Plugin " + disabled->metadata().name + " is disabled");
}

TEST_F(PluginCommands, AuthenticationActionsGetTheRenderedValues) {
  install_local("quib-plugin-reporter", kReporter);
  const std::string workspace = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  const Json model = {{"model", "workspace"}, {"id", workspace}};
  const Json summaries = call("cmd_get_http_authentication_summaries", Json::object());
  std::vector<std::string> names;
  for (const auto& summary : summaries) names.push_back(summary["name"]);
  // Sorted because the order of the plugins' answers is not part of what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"reporter-auth", "test-token"}));

  const Json config = call("cmd_get_http_authentication_config",
                           {{"model", model}, {"values", Json::object()}, {"authName", "reporter-auth"}});
  EXPECT_EQ(config["actions"], Json::parse(R"([{"label":"Say","icon":null}])"));
  // As with the other actions, the listener has to be there before the action shows its toast.
  Events toasts(fixture_.app(), "show_toast");
  EXPECT_EQ(call("cmd_call_http_authentication_action",
                 {{"model", model}, {"values", {{"token", "${[ test.purpose() ]}"}}}, {"authName", "reporter-auth"},
                  {"actionIndex", 0}}),
            Json(nullptr));
  const auto messages = toasts.messages(1);
  ASSERT_EQ(messages.size(), 1u);
  // The plugin joins the context id and the token with a colon. The first half is derived from the
  // workspace's id, and "send" shows that the value was rendered for sending and not for a
  // preview.
  EXPECT_EQ(messages[0], plugins::form_context_id(workspace) + ":send");
}

// No plugin at all: the core's own function and scheme answer.
TEST(PluginCommandsWithoutPlugins, TheCoresOwnFormsAnswer) {
  const fs::path dir = temp_dir();
  auto paths = test_plugin_paths(dir);
  // The directory exists but is empty: this is a start that finds no plugins, not one that fails
  // to read them.
  paths.vendored_plugin_dir = dir / "no-plugins";
  fs::create_directories(paths.vendored_plugin_dir);
  AppFixture fixture(true, dir, paths);
  fixture.start();
  auto client = fixture.client("main_0");
  auto call = [&](std::string_view command, const Json& payload) {
    auto reply = client.rpc(command, payload.dump());
    // The error is read when the expectation fails, which is just when the reply holds one. The
    // empty JSON returned then lets the test go on to its own comparison.
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? Json::parse(*reply) : Json();
  };
  const Json summaries = call("cmd_template_function_summaries", Json::object());
  // A single entry, for the application's own functions; no plugin adds another.
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["pluginRefId"], "__NATIVE__");
  std::vector<std::string> functions;
  for (const auto& function : summaries[0]["functions"]) functions.push_back(function["name"]);
  EXPECT_EQ(functions, (std::vector<std::string>{"secure", "keychain"}));

  const std::string workspace = new_id(client, {{"model", "workspace"}, {"name", "W"}});
  const Json model = {{"model", "workspace"}, {"id", workspace}};
  const Json secure = call("cmd_template_function_config",
                           {{"model", model}, {"values", Json::object()}, {"functionName", "secure"}});
  EXPECT_EQ(secure["pluginRefId"], "__NATIVE__");
  EXPECT_EQ(secure["function"]["name"], "secure");
  EXPECT_EQ(call("cmd_get_http_authentication_config", {{"model", model}, {"values", Json::object()}, {"authName", "none"}}),
            Json::parse(R"({"args":[],"pluginRefId":"auth-none","actions":null})"));
  // The configuration for "none" is answered above although no scheme is listed here.
  EXPECT_EQ(call("cmd_get_http_authentication_summaries", Json::object()), Json::array());
  EXPECT_EQ(call("cmd_http_request_actions", Json::object()), Json::array());
  // Called through the client directly, since the helper above counts an error as a failed test.
  auto jar = client.rpc("cmd_template_function_config",
                        Json{{"model", {{"model", "cookie_jar"}, {"id", "cj_1"}}}, {"values", Json::object()},
                             {"functionName", "secure"}}
                            .dump());
  ASSERT_FALSE(jar);
  // A cookie jar is no model that environments can be resolved for, so the form is refused even
  // for a function that needs no plugin.
  EXPECT_EQ(jar.error(), "Cannot resolve environments for a cookie_jar");
}

// A runtime that never started: no load errors to hand over, one for the whole reload.
TEST(PluginCommandsWithoutRuntime, ReportWhatTheyCan) {
  const fs::path dir = temp_dir();
  auto paths = test_plugin_paths(dir);
  // Naming a program that does not exist keeps the plugin runtime from starting, while the
  // application itself starts and answers commands.
  paths.node_program = dir / "no-node-here";
  AppFixture fixture(true, dir, paths);
  fixture.start();
  auto client = fixture.client("main_0");
  EXPECT_EQ(client.rpc("cmd_plugin_init_errors", "{}"), "[]");
  // The runtime's program is named: it is what is missing.
  const std::string missing = "Plugin error: IO error: " + paths.node_program.string() + ": No such file or directory";
  // The "*" stands where a directory would, since the failure belongs to no single plugin.
  EXPECT_EQ(client.rpc("cmd_reload_plugins", "{}"), Json::array({Json::array({"*", missing})}).dump());
  // The directory does not exist either, but the error is about the runtime's program, so the
  // missing runtime is what gets reported.
  EXPECT_EQ(client.rpc("cmd_plugins_install_from_directory", R"({"directory":"/nowhere"})"), std::unexpected(missing));
}

}  // namespace
}  // namespace quib::app_client
