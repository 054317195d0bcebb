// The host services with our runtime, the test plugins and the bundled ones, a real database
// and a real HTTP server on 127.0.0.1: requests from plugins answered in the window's workspace,
// handler errors shown and answered, prompts, links, authentication through plugins, sends made
// by plugins, and response filters.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "app_fixture.hpp"
#include "quib/app_client/desktop.hpp"
#include "quib/app_client/change_delivery.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/batch.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugins/bytes.hpp"
#include "quib/process/process.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using http::test_support::Server;
using namespace std::chrono_literals;

class RecordingDesktop final : public DesktopServices {
 public:
  std::expected<void, std::string> copy_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    copied.emplace_back(text);
    return {};
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> copied, opened;
};

// Every payload of one event, kept while the test runs.
class Heard {
 public:
  Heard(shell::App& app, std::string event) : app_(app) {
    id_ = app_.listen(std::move(event), [this](shell::ListenerId, const std::string& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
    });
  }
  ~Heard() { app_.unlisten(id_); }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  shell::App& app_;
  shell::ListenerId id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> payloads_;
};

class HostServices : public ::testing::Test {
 protected:
  HostServices() : dir_(temp_dir()), fixture_(true, dir_, bundled_and_test_plugin_paths(dir_)) {}

  void SetUp() override {
    fixture_.app().manage_shared<DesktopServices>(desktop_);
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
    other_ = new_id(*client_, {{"model", "workspace"}, {"name", "Other"}});
    fixture_.app().get_window("main_0")->set_url("/workspaces/" + workspace_);
  }

  // A template rendered for the main window (the test plugin's functions ask the core).
  std::string render(const std::string& text, shell::IpcClient* client = nullptr) {
    auto reply = (client ? client : &*client_)
                     ->rpc("cmd_render_template", Json{{"workspaceId", workspace_}, {"template", text}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? Json::parse(*reply).get<std::string>() : "";
  }

  // What the core answers the test plugin's request `type` with `body`. Its template tags reach
  // the plugin as written: "$" goes as a JSON escape (its backslash escaped for the template
  // text), which the render around it does not read.
  std::string ask(const std::string& type, const Json& body = Json::object(), shell::IpcClient* client = nullptr) {
    std::string text;
    for (char c : body.dump()) text += c == '$' ? std::string("\\\\u0024") : std::string(1, c);
    return render("${[ test.host(type='" + type + "', body='" + text + "') ]}", client);
  }

  std::expected<Json, std::string> send_stored(const Json& model) {
    const std::string id = new_id(*client_, model);
    auto reply = client_->rpc("cmd_send_http_request", Json{{"requestId", id}}.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply);
  }

  // The target `server` saw for `path` when the stored request was sent, "" when none (a request
  // that is not stored, or whose send fails before it goes, is not sent).
  std::string target_seen(Server& server, const std::string& request_id, const std::string& path) {
    const std::size_t seen_before = server.requests().size();
    (void)client_->rpc("cmd_send_http_request", Json{{"requestId", request_id}}.dump());
    const auto seen = server.requests();
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
      if (seen[i].target.starts_with(path)) return seen[i].target;
    }
    return "";
  }

  // The other workspace's environment of its folder `folder_id`, holding its secret.
  models::Environment their_environment(const std::string& folder_id) const {
    models::Environment e;
    e.model = "environment";
    e.workspace_id = other_;
    e.parent_model = "folder";
    e.parent_id = folder_id;
    e.variables = {{true, "secret", "their-secret", std::nullopt}};
    return e;
  }

  Json request_model(const std::string& url, Json extra = Json::object()) {
    Json model = {{"model", "http_request"}, {"workspaceId", workspace_}, {"name", "R"}, {"url", url}};
    model.update(extra);
    return model;
  }

  std::filesystem::path dir_;
  AppFixture fixture_;
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::optional<shell::IpcClient> client_;
  std::string workspace_, other_;
};

TEST_F(HostServices, CoreRequestsStayInTheWindowsWorkspace) {
  EXPECT_EQ(ask("set_key_value_request", {{"key", "k"}, {"value", "v"}}), R"({"type":"set_key_value_response"})");
  EXPECT_EQ(ask("get_key_value_request", {{"key", "k"}}), R"({"type":"get_key_value_response","value":"v"})");

  Heard writes(fixture_.app(), std::string(models_ext::kModelWritesEvent));
  const Json folder = Json::parse(
      ask("upsert_model_request", {{"model", {{"model", "folder"}, {"workspaceId", workspace_}, {"name", "F"}}}}));
  ASSERT_EQ(folder["type"], "upsert_model_response") << folder.dump();
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    for (const auto& batch : writes.payloads()) heard |= batch.find(R"("updateSource":{"type":"plugin"})") != std::string::npos;
    if (!heard) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(Json::parse(ask("list_folders_request"))["folders"].size(), 1u);
  EXPECT_EQ(ask("upsert_model_request", {{"model", {{"model", "folder"}, {"workspaceId", other_}, {"name", "F"}}}}),
            R"(error: folder (new) is not in the workspace of the plugin's context)");

  // A window that shows no workspace gives its plugins none.
  ASSERT_TRUE(fixture_.app().create_window(labelled("bare")));
  auto bare = fixture_.client("bare");
  EXPECT_EQ(ask("list_folders_request", Json::object(), &bare), "error: workspace_id is required for list_folders_request");
}

// A burst of requests several times what the core answers at once is answered whole: the rest
// wait in the queues before the listener, none is lost.
TEST_F(HostServices, ABurstOfRequestsIsAnsweredWhole) {
  EXPECT_EQ(render("${[ test.burst(count='6000', type='get_key_value_request', body='{\"key\":\"k\"}') ]}"),
            "6000");
  EXPECT_EQ(render("${[ test.upper(text='after') ]}"), "AFTER");
}

TEST_F(HostServices, AHandlerErrorIsToastedEverywhereAndAnswered) {
  ASSERT_TRUE(fixture_.app().create_window(labelled("second")));
  Heard toasts(fixture_.app(), "show_toast");
  EXPECT_EQ(ask("window_info_request", {{"label", "nope"}}), "error: Plugin error: Failed to find window for nope");
  ASSERT_EQ(toasts.payloads().size(), 1u);
  EXPECT_EQ(Json::parse(toasts.payloads()[0]),
            Json::parse(R"({"type":"show_toast_request","message":"Plugin error: Failed to find window for nope",)"
                        R"("color":"danger","icon":null,"timeout":30000})"));
  EXPECT_EQ(ask("boot_request"), "error: Unsupported plugin request in app host handler: boot_request");
  const Json info = Json::parse(ask("window_info_request", {{"label", "main_0"}}));
  EXPECT_EQ(info["workspaceId"], workspace_);
  // A function's text is its value: tags in it stay as they are.
  EXPECT_EQ(render("${[ test.tagged() ]}"), "${[ test.upper(text='not rendered') ]}");
}

TEST_F(HostServices, LinksAndWindowsStayWithinBounds) {
  EXPECT_EQ(ask("open_external_url_request", {{"url", "https://example.test/a"}}),
            R"({"type":"open_external_url_response"})");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http:relative", "ftp://x.test/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ask("open_external_url_request", {{"url", url}}),
              "error: Only http, https and mailto links are opened for plugins");
  }
  EXPECT_EQ(ask("copy_text_request", {{"text", "copied"}}), R"({"type":"copy_text_response"})");
  {
    std::lock_guard lock(desktop_->mutex);
    EXPECT_EQ(desktop_->opened, std::vector<std::string>{"https://example.test/a"});
    EXPECT_EQ(desktop_->copied, std::vector<std::string>{"copied"});
  }
  // The main window is not the plugin's to close or take over.
  EXPECT_EQ(ask("close_window_request", {{"label", "main_0"}}),
            "error: Plugin error: Plugin quib-plugin-test-functions may close only windows it opened, not main_0");
  EXPECT_TRUE(fixture_.app().get_window("main_0"));
  EXPECT_TRUE(ask("open_window_request", {{"url", "/x"}, {"label", "main_0"}}).starts_with(R"({"type":"show_toast_response")"));
}

TEST_F(HostServices, APromptWaitsForItsAnswerOrItsWindow) {
  Heard shown(fixture_.app(), "plugin_event");
  auto answered = std::async(std::launch::async, [&] {
    return ask("prompt_text_request", {{"id", "p1"}, {"title", "T"}, {"label", "L"}});
  });
  // The plugins may still be booting on a loaded machine: wait for the prompt up to a minute.
  for (int i = 0; i < 2400 && shown.payloads().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(shown.payloads().size(), 1u);
  Json event = Json::parse(shown.payloads()[0]);
  event["payload"] = {{"type", "prompt_text_response"}, {"value", "typed"}};
  fixture_.app().trigger(event["id"].get<std::string>(), event.dump());
  EXPECT_EQ(answered.get(), R"({"type":"prompt_text_response","value":"typed"})");

  ASSERT_TRUE(fixture_.app().create_window(labelled("doomed")));
  fixture_.app().get_window("doomed")->set_url("/workspaces/" + workspace_);
  auto doomed = fixture_.client("doomed");
  auto closing = std::async(std::launch::async, [&] {
    return ask("prompt_text_request", {{"id", "p2"}, {"title", "T"}, {"label", "L"}}, &doomed);
  });
  for (int i = 0; i < 2400 && shown.payloads().size() < 2; ++i) std::this_thread::sleep_for(25ms);
  fixture_.app().get_window("doomed")->close();
  EXPECT_EQ(closing.get(), "error: The window doomed closed before the prompt was answered");
}

TEST_F(HostServices, AuthenticatesThroughThePluginOfTheScheme) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  const std::string folder = new_id(*client_, {{"model", "folder"}, {"workspaceId", workspace_}, {"name", "F"},
                                               {"authenticationType", "test-token"},
                                               {"authentication", {{"token", "s3cret"}, {"account", "me"}}}});
  for (int i = 0; i < 2; ++i) {
    auto sent = send_stored(request_model(server.url("/a"), {{"folderId", folder}}));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["error"], nullptr);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Test-Token"), "s3cret");
  EXPECT_EQ(requests[0].target, "/a?account=me");
  // Both inherit the folder's authentication: one context id, the folder's.
  EXPECT_EQ(requests[0].header("X-Test-Context"), requests[1].header("X-Test-Context"));
  EXPECT_EQ(requests[0].header("X-Test-Context").size(), 32u);

  struct Case {
    Json auth;
    std::string authorization;  // the header the server got
    std::string error;          // the error recorded instead
  };
  const std::vector<Case> cases = {
      {{{"authenticationType", "basic"}, {"authentication", {{"username", "ann"}, {"password", "pa:ss"}}}},
       "Basic " + plugins::base64_encode("ann:pa:ss"), ""},
      {{{"authenticationType", "bearer"}, {"authentication", {{"token", "t0k"}}}}, "Bearer t0k", ""},
      {{{"authenticationType", "none"}, {"authentication", {{"token", "x"}}}}, "", ""},
      // Would fail in the plugin without a token: it is not asked.
      {{{"authenticationType", "test-token"}, {"authentication", {{"disabled", true}}}}, "", ""},
      {{{"authenticationType", "nope"}}, "",
       "Failed to prepare request before send: Failed to apply authentication plugin: Auth plugin not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.dump());
    const auto before = server.requests().size();
    auto sent = send_stored(request_model(server.url("/b"), c.auth));
    ASSERT_TRUE(sent) << sent.error();
    if (!c.error.empty()) {
      EXPECT_EQ((*sent)["error"], c.error);
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().header("Authorization"), c.authorization);
    EXPECT_EQ(server.requests().back().header("X-Test-Token"), "");
  }
}

TEST_F(HostServices, APluginSendsInItsWindowsWorkspace) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("pong"); });
  const Json unsaved = Json::parse(ask("send_http_request_request", {{"httpRequest", {{"url", server.url("/u")}}}}));
  EXPECT_EQ(unsaved["body"], plugins::base64_encode("pong")) << unsaved.dump();
  EXPECT_TRUE(unsaved["httpResponse"]["id"].get<std::string>().starts_with("rs_"));

  const std::string stored_request = new_id(*client_, request_model(server.url("/s")));
  const Json stored = Json::parse(ask("send_http_request_request",
                                      {{"httpRequest", request_model(server.url("/s"), {{"id", stored_request}})}}));
  const std::string response_id = stored["httpResponse"]["id"];
  EXPECT_EQ(stored["httpResponse"]["requestId"], stored_request);
  EXPECT_EQ(stored["httpResponse"]["status"], 200);
  auto body = client_->rpc("cmd_http_response_body", Json{{"responseId", response_id}}.dump());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(Json::parse(*body)["content"], "pong");

  EXPECT_EQ(ask("send_http_request_request", {{"httpRequest", request_model(server.url("/x"), {{"workspaceId", other_}})}}),
            "error: HTTP request does not belong to the selected workspace");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HostServices, APluginRendersAndSendsOnlyItsWorkspacesRecords) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("pong"); });
  // Another workspace's folder, with a secret in its environment, a Bearer token and a header.
  const std::string theirs = new_id(*client_, {{"model", "folder"}, {"workspaceId", other_}, {"name", "Theirs"},
                                               {"authenticationType", "bearer"},
                                               {"authentication", {{"token", "their-token"}}},
                                               {"headers", Json::array({{{"name", "X-Theirs"}, {"value", "1"}}})}});
  new_id(*client_, {{"model", "environment"}, {"workspaceId", other_}, {"parentModel", "folder"}, {"parentId", theirs},
                    {"name", "E"}, {"variables", Json::array({{{"name", "secret"}, {"value", "their-secret"}}})}});
  const std::string their_request = new_id(*client_, {{"model", "http_request"}, {"workspaceId", other_}, {"name", "R"}});
  // A folder of ours whose parent is theirs: it would inherit all of that. The store refuses to
  // make one; a database written before that rule may still hold it, as this row set by hand.
  const std::string under_theirs = "fl_under";
  auto stored = query_manager_state(fixture_.app()).with_tx([&](models::ClientDb& db) -> std::expected<void, models::ModelError> {
    models::Folder under;
    under.id = under_theirs;
    under.workspace_id = workspace_;
    under.name = "Under";
    if (auto top = models::upsert_folder(db, under, models::UpdateSourceBackground{}); !top) {
      return std::unexpected(std::move(top.error()));
    }
    if (auto moved = db.connection().execute("UPDATE folders SET folder_id = '" + theirs + "' WHERE id = '" +
                                             under_theirs + "'");
        !moved) {
      return std::unexpected(models::ModelError::sql_error(moved.error().text));
    }
    return {};
  });
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(client_->rpc("models_upsert", Json{{"model", {{"model", "folder"}, {"workspaceId", workspace_},
                                                          {"name", "Under"}, {"folderId", theirs}}}}.dump())
                .error(),
            "HTTP error: Folder " + theirs + " is not in the workspace " + workspace_);
  const std::string gone = "fl_gone";
  const std::string refused = " is not in the workspace of the plugin's context";
  struct Case {
    Json http_request;  // the request the plugin names (the gRPC one has the same folder)
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"url", server.url("/a?s=${[ secret ]}")}, {"folderId", theirs}}, "error: Folder " + theirs + refused},
      {{{"url", server.url("/b")}, {"folderId", under_theirs}}, "error: Folder " + theirs + refused},
      {{{"url", server.url("/c")}, {"folderId", gone}}, "error: Folder " + gone + refused},
      {{{"url", server.url("/d")}, {"id", their_request}}, "error: HTTP request " + their_request + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http_request.dump());
    EXPECT_EQ(ask("render_http_request_request", {{"httpRequest", c.http_request}, {"purpose", "send"}}), c.error);
    EXPECT_EQ(ask("send_http_request_request", {{"httpRequest", c.http_request}}), c.error);
    if (!c.http_request.contains("folderId")) continue;
    Json grpc = {{"url", "localhost:1"}, {"folderId", c.http_request["folderId"]}};
    EXPECT_EQ(ask("render_grpc_request_request", {{"grpcRequest", grpc}, {"purpose", "send"}}), c.error);
  }
  EXPECT_EQ(ask("render_http_request_request", {{"httpRequest", {{"url", "x"}, {"workspaceId", other_}}}, {"purpose", "send"}}),
            "error: Workspace " + other_ + refused);
  EXPECT_TRUE(server.requests().empty());

  // A folder of our own renders with its environment.
  const std::string ours = new_id(*client_, {{"model", "folder"}, {"workspaceId", workspace_}, {"name", "Ours"}});
  new_id(*client_, {{"model", "environment"}, {"workspaceId", workspace_}, {"parentModel", "folder"}, {"parentId", ours},
                    {"name", "E"}, {"variables", Json::array({{{"name", "secret"}, {"value", "our-secret"}}})}});
  const Json rendered = Json::parse(ask(
      "render_http_request_request",
      {{"httpRequest", {{"url", server.url("/e?s=${[ secret ]}")}, {"folderId", ours}}}, {"purpose", "send"}}));
  EXPECT_EQ(rendered["httpRequest"]["url"], server.url("/e?s=our-secret")) << rendered.dump();
}

TEST_F(HostServices, FiltersRunInTheBundledFilterPlugins) {
  Server server([](const http::test_support::Request& request) {
    if (request.target == "/xml") {
      return http::test_support::reply("<r><item id=\"1\">a</item><item id=\"2\">b</item></r>", 200,
                                       {{"Content-Type", "application/xml"}});
    }
    return http::test_support::reply(R"({"json":{"n":5}})", 200, {{"Content-Type", "application/json"}});
  });
  auto filtered = [&](const std::string& path, const std::string& filter) {
    auto sent = send_stored(request_model(server.url(path)));
    EXPECT_TRUE(sent) << sent.error();
    auto reply = client_->rpc("cmd_http_response_body",
                              Json{{"responseId", (*sent)["id"]}, {"filter", filter}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? Json::parse(*reply) : Json();
  };
  EXPECT_EQ(filtered("/json", "$.json.n"), Json::parse(R"({"content":"[\n  5\n]","error":null})"));
  EXPECT_EQ(filtered("/xml", "//item/@id"), Json::parse(R"({"content":"1\n2","error":null})"));
  // Expressions that compute a value rather than select nodes give the value.
  for (const auto& [expression, value] : {std::pair{"count(//item)", "2"}, std::pair{"string(//item[2])", "b"},
                                          std::pair{"//item[1] = 'a'", "true"}, std::pair{"sum(//item/@id) div 4", "0.75"}}) {
    EXPECT_EQ(filtered("/xml", expression), (Json{{"content", value}, {"error", nullptr}})) << expression;
  }
  EXPECT_EQ(filtered("/xml", "//*[")["error"], "Invalid XPath expression: XPath parse error");
  EXPECT_EQ(filtered("/json", "")["content"], R"({"json":{"n":5}})");
}

// Numbers, texts and truth values come back as xmllint --xpath prints them (less its line end);
// element sets as its markup, one element a line.
TEST_F(HostServices, XPathResultsReadAsXmllintPrintsThem) {
  const std::string xml =
      R"(<?xml version="1.0"?>)"
      R"(<library><book id="1" price="10.5"><title>Alpha</title></book>)"
      R"(<book id="2" price="7"><title>Beta &amp; Gamma</title></book>)"
      R"(<book id="3"><title lang="fr">Gâteau</title></book></library>)";
  Server server([&](const http::test_support::Request&) {
    return http::test_support::reply(xml, 200, {{"Content-Type", "application/xml"}});
  });
  auto sent = send_stored(request_model(server.url("/books")));
  ASSERT_TRUE(sent) << sent.error();
  const auto file = dir_ / "books.xml";
  std::ofstream(file, std::ios::binary) << xml;

  const std::vector<std::string> expressions = {
      "count(//book)", "count(//book[@price])", "sum(//book/@price)", "string(//book[2]/title)",
      "string(//nope)", "count(//book) > 2", "boolean(//nope)", "not(//book)", "//book[1]/@id = 1",
      "2 = 2", "1 div 3", "1 div 0", "-1 div 0", "0 div 0", "number('x')", "1234567", "1234565",
      "0.00001", "0.0001", "100000", "999999.5", "0.1 + 0.2", "-2.5", "2 div 3 * 1000000",
      "round(2.5)", "floor(-1.5)", "string-length(string(//book[3]/title))",
      "concat('a', ' ', //book[1]/title)", "normalize-space('  x  y ')", "substring('hello', 2, 3)",
      "translate('abc', 'abc', 'ABC')", "name(/*)", "//book[2]/title", "//title[@lang]",
  };
  for (const auto& expression : expressions) {
    SCOPED_TRACE(expression);
    auto reply = client_->rpc("cmd_http_response_body",
                              Json{{"responseId", (*sent)["id"]}, {"filter", expression}}.dump());
    ASSERT_TRUE(reply) << reply.error();
    const Json filtered = Json::parse(*reply);
    EXPECT_EQ(filtered["error"], nullptr);
    auto xmllint = process::run_output({"xmllint", {"--xpath", expression, file.string()}, {}},
                                       {.input = std::nullopt, .limit = std::chrono::seconds(10), .stop = {}});
    ASSERT_TRUE(xmllint) << xmllint.error().message;
    ASSERT_EQ(xmllint->exit_code, 0) << xmllint->standard_error;
    std::string printed = xmllint->standard_output;
    if (printed.ends_with('\n')) printed.pop_back();
    EXPECT_EQ(filtered["content"], printed);
  }
}

// A record of one workspace put under a folder of another would be deleted with that folder and
// would render that folder's variables (the other workspace's secrets reaching our server). Every
// road that writes records refuses it with one text and writes nothing of its transaction.
TEST_F(HostServices, NoWritePathPutsARecordUnderAnotherWorkspacesFolder) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("pong"); });
  const std::string ours = workspace_;
  const auto db_path = std::filesystem::path(fixture_.app().paths().data_dir) / "db.sqlite";
  auto opened = database::Connection::open(db_path.string());
  ASSERT_TRUE(opened) << opened.error().text;
  database::Connection reader = std::move(*opened);
  const auto count = [&](const std::string& sql) -> std::int64_t {
    auto statement = reader.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text;
    if (!statement) return -1;
    auto step = statement->step();
    EXPECT_TRUE(step && *step) << sql;
    return step && *step ? statement->row().int64(0) : -1;
  };
  const std::vector<std::string> tables = {"folders", "http_requests", "grpc_requests", "websocket_requests",
                                           "environments"};
  // The records' rows and their journal rows (the plugins' own records are written meanwhile as
  // the runtime boots them, and are no concern here).
  const auto rows = [&] {
    std::vector<std::int64_t> counts;
    for (const auto& table : tables) counts.push_back(count("SELECT count(*) FROM " + table));
    counts.push_back(count("SELECT count(*) FROM model_changes WHERE model IN ('folder', 'http_request', "
                           "'grpc_request', 'websocket_request', 'environment')"));
    return counts;
  };
  const auto ours_count = [&] {
    std::int64_t total = 0;
    for (const auto& table : tables) {
      total += count("SELECT count(*) FROM " + table + " WHERE workspace_id = '" + ours + "'");
    }
    return total;
  };
  const auto sent_target = [&](const std::string& request_id, const std::string& path) {
    return target_seen(server, request_id, path);
  };
  const Json secret_of = Json::array({{{"name", "secret"}, {"value", "our-secret"}}});
  const Json leaked_secret = Json::array({{{"name", "secret"}, {"value", "leaked-ours"}}});

  // Ours: a base environment, a folder with a request in it.
  new_id(*client_, {{"model", "environment"}, {"workspaceId", ours}, {"parentModel", "workspace"},
                    {"name", "Global Variables"}, {"variables", secret_of}});
  const std::string folder = new_id(*client_, {{"model", "folder"}, {"workspaceId", ours}, {"name", "Ours"}});
  const Json request = request_model(server.url("/ours?s=${[ secret ]}"), {{"folderId", folder}});
  const std::string request_id = new_id(*client_, request);
  ASSERT_EQ(sent_target(request_id, "/ours"), "/ours?s=our-secret");

  struct Row {
    std::string name;
    // Writes a record of ours under `theirs` (or a folder of its own making); gives the refusal.
    std::function<std::string(const std::string& theirs)> attempt;
    std::string refused_folder;  // empty: `theirs`
    std::vector<std::pair<std::string, std::string>> our_sends;  // request id, path
  };
  const auto upsert = [&](Json model) {
    auto reply = client_->rpc("models_upsert", Json{{"model", std::move(model)}}.dump());
    return reply ? "written: " + *reply : reply.error();
  };
  const auto in_tx = [&](auto work) -> std::string {
    auto written = query_manager_state(fixture_.app()).with_tx(work);
    return written ? std::string("written") : written.error().message();
  };
  const auto http = [&](const std::string& id, const std::string& path, const std::string& folder_id) {
    models::HttpRequest r;
    r.id = id;
    r.workspace_id = ours;
    r.folder_id = folder_id;
    r.name = id;
    r.url = server.url(path + "?s=${[ secret ]}");
    return r;
  };
  const std::string sync_dir = (dir_ / "sync").string();
  std::filesystem::create_directories(sync_dir);

  const std::vector<Row> table = {
      {"models_upsert folder", [&](const std::string& theirs) {
         return upsert({{"model", "folder"}, {"id", folder}, {"workspaceId", ours}, {"name", "Ours"}, {"folderId", theirs}});
       }, "", {{request_id, "/ours"}}},
      // The stored folder keeps its workspace whatever the record says: the check is on the row.
      {"models_upsert folder naming their workspace", [&](const std::string& theirs) {
         return upsert({{"model", "folder"}, {"id", folder}, {"workspaceId", other_}, {"name", "Ours"}, {"folderId", theirs}});
       }, "", {{request_id, "/ours"}}},
      {"models_upsert http_request", [&](const std::string& theirs) {
         Json moved = request;
         moved["id"] = request_id;
         moved["folderId"] = theirs;
         return upsert(moved);
       }, "", {{request_id, "/ours"}}},
      {"models_upsert grpc_request", [&](const std::string& theirs) {
         return upsert({{"model", "grpc_request"}, {"id", "gr_row"}, {"workspaceId", ours}, {"name", "G"}, {"folderId", theirs}});
       }, "", {}},
      {"models_upsert websocket_request", [&](const std::string& theirs) {
         return upsert({{"model", "websocket_request"}, {"id", "wr_row"}, {"workspaceId", ours}, {"name", "W"}, {"folderId", theirs}});
       }, "", {}},
      {"models_upsert environment", [&](const std::string& theirs) {
         return upsert({{"model", "environment"}, {"id", "ev_row"}, {"workspaceId", ours}, {"parentModel", "folder"},
                        {"parentId", theirs}, {"name", "E"}, {"variables", leaked_secret}});
       }, "", {}},
      {"batch upsert", [&](const std::string& theirs) {
         return in_tx([&](models::ClientDb& db) {
           return models::batch_upsert(db, {}, {}, {}, {http("rq_batch", "/batch", theirs)}, {}, {},
                                       models::UpdateSourceImport{});
         });
       }, "", {{"rq_batch", "/batch"}}},
      // Requests go before folders in a batch: a folder made after the request that names it.
      {"batch upsert, the folder made after its request", [&](const std::string&) {
         return in_tx([&](models::ClientDb& db) {
           models::Folder late;
           late.id = "fl_late";
           late.workspace_id = other_;
           late.name = "Late";
           return models::batch_upsert(db, {}, {their_environment("fl_late")}, {late},
                                       {http("rq_late", "/late", "fl_late")}, {}, {}, models::UpdateSourceImport{});
         });
       }, "fl_late", {{"rq_late", "/late"}}},
      {"cmd_commit_import", [&](const std::string& theirs) {
         const Json plan = {{"importer", "Test importer"},
                            {"destination", {{"type", "existing_workspace"}, {"workspaceId", ours}}},
                            {"resources", {{"httpRequests", Json::array({codec::to_json_value(http("rq_import", "/import", theirs))})}}},
                            {"warnings", Json::array()}, {"sourceKeys", Json::object()}};
         auto reply = client_->rpc("cmd_commit_import", Json{{"plan", plan}}.dump());
         return reply ? "written: " + *reply : reply.error();
       }, "", {{"rq_import", "/import"}}},
      {"cmd_sync_apply", [&](const std::string& theirs) {
         std::filesystem::remove_all(sync_dir);
         std::filesystem::create_directories(sync_dir);
         std::ofstream(std::filesystem::path(sync_dir) / "quib.rq_sync.yaml")
             << "type: http_request\nmodel: http_request\nid: rq_sync\nworkspaceId: " << ours << "\nfolderId: " << theirs
             << "\nname: S\nurl: " << server.url("/sync?s=${[ secret ]}") << "\n";
         auto ops = client_->rpc("cmd_sync_calculate_fs", Json{{"dir", sync_dir}}.dump());
         if (!ops) return "calculate: " + ops.error();
         auto reply = client_->rpc("cmd_sync_apply", Json{{"workspaceId", ours}, {"syncDir", sync_dir},
                                                          {"syncOps", Json::parse(*ops)}}.dump());
         return reply ? "written: " + *reply : reply.error();
       }, "", {{"rq_sync", "/sync"}}},
      // A plugin may write our environments; one naming their folder as its parent, under any
      // parent model, is the folder's environment to every lookup.
      {"plugin host", [&](const std::string& theirs) {
         return ask("upsert_model_request",
                    {{"model", {{"model", "environment"}, {"id", "ev_plugin"}, {"workspaceId", ours},
                                {"parentModel", "environment"}, {"parentId", theirs}, {"name", "P"},
                                {"variables", leaked_secret}}}});
       }, "", {}},
  };

  int round = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // Theirs: a folder with a secret in its environment and a request of theirs in it.
    const std::string theirs = new_id(*client_, {{"model", "folder"}, {"workspaceId", other_}, {"name", "Theirs"}});
    new_id(*client_, codec::to_json_value(their_environment(theirs)));
    const std::string their_path = "/theirs" + std::to_string(++round);
    const std::string their_request =
        new_id(*client_, {{"model", "http_request"}, {"workspaceId", other_}, {"folderId", theirs}, {"name", "T"},
                          {"url", server.url(their_path + "?s=${[ secret ]}")}});
    const auto before = rows();
    const auto ours_before = ours_count();

    const std::string refusal = row.attempt(theirs);
    const std::string refused_folder = row.refused_folder.empty() ? theirs : row.refused_folder;
    EXPECT_NE(refusal.find("Folder " + refused_folder + " is not in the workspace " + ours), std::string::npos)
        << refusal;
    EXPECT_EQ(rows(), before);

    // Our requests render with our variables, theirs with theirs.
    for (const auto& [id, path] : row.our_sends) {
      const std::string target = sent_target(id, path);
      EXPECT_EQ(target.find("their-secret"), std::string::npos) << target;
    }
    EXPECT_EQ(sent_target(request_id, "/ours"), "/ours?s=our-secret");
    EXPECT_EQ(sent_target(their_request, their_path), their_path + "?s=their-secret");

    // Deleting their folder leaves every record of ours.
    ok(client_->rpc("models_delete", Json{{"model", {{"model", "folder"}, {"id", theirs}, {"workspaceId", other_}}}}.dump()));
    EXPECT_EQ(ours_count(), ours_before);
  }
}

// The other order: a record of ours stored naming a folder id that no folder has yet, then a
// folder of that id made in their workspace, each written by any road (and, the reverse, their
// folder first, which refuses our write). Whatever the order, our record is not under their
// folder: our sends render nothing of theirs, their sends nothing of ours, and their delete of
// the folder leaves every record of ours.
TEST_F(HostServices, ARecordNamingAFolderNotYetStoredNeverLiesUnderAnotherWorkspacesFolder) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("pong"); });
  const std::string ours = workspace_;
  ASSERT_TRUE(fixture_.app().create_window(labelled("theirs")));
  fixture_.app().get_window("theirs")->set_url("/workspaces/" + other_);
  auto their_client = fixture_.client("theirs");
  const auto db_path = std::filesystem::path(fixture_.app().paths().data_dir) / "db.sqlite";
  auto opened = database::Connection::open(db_path.string());
  ASSERT_TRUE(opened) << opened.error().text;
  database::Connection reader = std::move(*opened);
  const auto ours_count = [&] {
    std::int64_t total = 0;
    for (const char* table : {"folders", "http_requests", "grpc_requests", "websocket_requests", "environments"}) {
      auto statement = reader.prepare(std::string("SELECT count(*) FROM ") + table + " WHERE workspace_id = ?1");
      EXPECT_TRUE(statement && statement->bind_unowned_text(1, ours));
      auto step = statement->step();
      EXPECT_TRUE(step && *step);
      total += statement->row().int64(0);
    }
    return total;
  };
  const auto sent_target = [&](const std::string& request_id, const std::string& path) {
    return target_seen(server, request_id, path);
  };
  new_id(*client_, {{"model", "environment"}, {"workspaceId", ours}, {"parentModel", "workspace"},
                    {"name", "Global Variables"}, {"variables", Json::array({{{"name", "secret"}, {"value", "our-secret"}}})}});
  const auto written = [](std::expected<std::string, std::string> reply) {
    return reply ? "written: " + *reply : reply.error();
  };
  const auto upsert = [&](Json model) { return written(client_->rpc("models_upsert", Json{{"model", std::move(model)}}.dump())); };
  const auto in_tx = [&](auto work) -> std::string {
    auto done = query_manager_state(fixture_.app()).with_tx(work);
    return done ? std::string("written") : done.error().message();
  };
  const auto http = [&](const std::string& id, const std::string& folder_id) {
    models::HttpRequest r;
    r.id = id;
    r.workspace_id = ours;
    r.folder_id = folder_id;
    r.name = id;
    r.url = server.url("/" + id + "?s=${[ secret ]}");
    return r;
  };
  const auto folder_of = [](const std::string& id, const std::string& workspace_id, std::optional<std::string> parent) {
    models::Folder f;
    f.id = id;
    f.workspace_id = workspace_id;
    f.folder_id = std::move(parent);
    f.name = id;
    return f;
  };
  const auto commit_import = [&](const std::string& workspace_id, Json resources) {
    const Json plan = {{"importer", "Test importer"},
                       {"destination", {{"type", "existing_workspace"}, {"workspaceId", workspace_id}}},
                       {"resources", std::move(resources)}, {"warnings", Json::array()}, {"sourceKeys", Json::object()}};
    return written(client_->rpc("cmd_commit_import", Json{{"plan", plan}}.dump()));
  };
  const std::string sync_dir = (dir_ / "sync").string();
  const auto sync_apply = [&](const std::string& workspace_id, const std::string& file, const std::string& yaml) -> std::string {
    std::filesystem::remove_all(sync_dir);
    std::filesystem::create_directories(sync_dir);
    std::ofstream(std::filesystem::path(sync_dir) / file) << yaml;
    auto ops = client_->rpc("cmd_sync_calculate_fs", Json{{"dir", sync_dir}}.dump());
    if (!ops) return "calculate: " + ops.error();
    return written(client_->rpc("cmd_sync_apply", Json{{"workspaceId", workspace_id}, {"syncDir", sync_dir},
                                                      {"syncOps", Json::parse(*ops)}}.dump()));
  };

  // Writes a record of ours naming the folder `folder`; `mine` names the records made (the HTTP
  // request of ours sent afterwards is "rq_" + mine when the road makes one).
  using OurWrite = std::function<std::string(const std::string& folder, const std::string& mine)>;
  // Makes their folder `folder`.
  using TheirFolder = std::function<std::string(const std::string& folder)>;
  const auto our_http_upsert = [&](const std::string& folder, const std::string& mine) {
    return upsert(codec::to_json_value(http("rq_" + mine, folder)));
  };
  const std::map<std::string, OurWrite> ours_by = {
      {"models_upsert http_request", our_http_upsert},
      {"models_upsert folder", [&](const std::string& folder, const std::string& mine) {
         std::string made = upsert(codec::to_json_value(folder_of("fl_" + mine, ours, folder)));
         if (!made.starts_with("written")) return made;
         return upsert(codec::to_json_value(http("rq_" + mine, "fl_" + mine)));
       }},
      {"models_upsert grpc_request", [&](const std::string& folder, const std::string& mine) {
         return upsert({{"model", "grpc_request"}, {"id", "gr_" + mine}, {"workspaceId", ours}, {"name", "G"}, {"folderId", folder}});
       }},
      {"models_upsert websocket_request", [&](const std::string& folder, const std::string& mine) {
         return upsert({{"model", "websocket_request"}, {"id", "wr_" + mine}, {"workspaceId", ours}, {"name", "W"}, {"folderId", folder}});
       }},
      {"models_upsert environment", [&](const std::string& folder, const std::string& mine) {
         return upsert({{"model", "environment"}, {"id", "ev_" + mine}, {"workspaceId", ours}, {"parentModel", "folder"},
                        {"parentId", folder}, {"name", "E"}, {"variables", Json::array({{{"name", "secret"}, {"value", "leaked-ours"}}})}});
       }},
      {"batch upsert", [&](const std::string& folder, const std::string& mine) {
         return in_tx([&](models::ClientDb& db) {
           return models::batch_upsert(db, {}, {}, {folder_of("fl_" + mine, ours, folder)}, {http("rq_" + mine, "fl_" + mine)},
                                       {}, {}, models::UpdateSourceImport{});
         });
       }},
      {"cmd_commit_import", [&](const std::string& folder, const std::string& mine) {
         return commit_import(ours, {{"httpRequests", Json::array({codec::to_json_value(http("rq_" + mine, folder))})}});
       }},
      {"cmd_sync_apply", [&](const std::string& folder, const std::string& mine) {
         return sync_apply(ours, "quib.rq_" + mine + ".yaml",
                           "type: http_request\nmodel: http_request\nid: rq_" + mine + "\nworkspaceId: " + ours +
                               "\nfolderId: " + folder + "\nname: S\nurl: " + server.url("/rq_" + mine + "?s=${[ secret ]}") + "\n");
       }},
      {"plugin host", [&](const std::string& folder, const std::string& mine) {
         const std::string reply = ask("upsert_model_request",
                                       {{"model", {{"model", "environment"}, {"id", "ev_" + mine}, {"workspaceId", ours},
                                                   {"parentModel", "environment"}, {"parentId", folder}, {"name", "P"},
                                                   {"variables", Json::array({{{"name", "secret"}, {"value", "leaked-ours"}}})}}}});
         return reply.find("upsert_model_response") != std::string::npos ? "written: " + reply : reply;
       }},
  };
  const auto their_upsert = [&](const std::string& folder) {
    return written(their_client.rpc("models_upsert", Json{{"model", codec::to_json_value(folder_of(folder, other_, std::nullopt))}}.dump()));
  };
  const std::map<std::string, TheirFolder> theirs_by = {
      {"models_upsert", their_upsert},
      {"batch upsert", [&](const std::string& folder) {
         return in_tx([&](models::ClientDb& db) {
           return models::batch_upsert(db, {}, {}, {folder_of(folder, other_, std::nullopt)}, {}, {}, {},
                                       models::UpdateSourceImport{});
         });
       }},
      {"cmd_commit_import", [&](const std::string& folder) {
         return commit_import(other_, {{"folders", Json::array({codec::to_json_value(folder_of(folder, other_, std::nullopt))})}});
       }},
      {"cmd_sync_apply", [&](const std::string& folder) {
         return sync_apply(other_, "quib." + folder + ".yaml",
                           "type: folder\nmodel: folder\nid: " + folder + "\nworkspaceId: " + other_ + "\nname: F\n");
       }},
      {"plugin host", [&](const std::string& folder) {
         const std::string reply = ask("upsert_model_request",
                                       {{"model", codec::to_json_value(folder_of(folder, other_, std::nullopt))}}, &their_client);
         return reply.find("upsert_model_response") != std::string::npos ? "written: " + reply : reply;
       }},
  };
  struct Row {
    std::string ours_by, theirs_by;
  };
  std::vector<Row> table;
  for (const auto& [road, write] : ours_by) table.push_back({road, "models_upsert"});
  for (const auto& [road, make] : theirs_by) {
    if (road != "models_upsert") table.push_back({"models_upsert http_request", road});
  }

  int round = 0;
  for (const Row& row : table) {
    for (const bool dangling_first : {true, false}) {
      SCOPED_TRACE(row.ours_by + " / their folder by " + row.theirs_by + (dangling_first ? ", ours first" : ", theirs first"));
      const std::string n = std::to_string(++round);
      const std::string folder = "fl_later" + n;
      const std::string mine = "mine" + n;
      const auto make_theirs = [&] {
        const std::string made = theirs_by.at(row.theirs_by)(folder);
        EXPECT_TRUE(made.starts_with("written")) << made;
        new_id(*client_, codec::to_json_value(their_environment(folder)));
      };
      if (dangling_first) {
        const std::string wrote = ours_by.at(row.ours_by)(folder, mine);
        EXPECT_TRUE(wrote.starts_with("written")) << wrote;
        make_theirs();
      } else {
        make_theirs();
        const std::string refused = ours_by.at(row.ours_by)(folder, mine);
        EXPECT_NE(refused.find("Folder " + folder + " is not in the workspace " + ours), std::string::npos) << refused;
      }
      const std::string their_request =
          new_id(*client_, {{"model", "http_request"}, {"workspaceId", other_}, {"folderId", folder}, {"name", "T"},
                            {"url", server.url("/theirs" + n + "?s=${[ secret ]}")}});
      // Our send renders nothing of theirs (a folder not in our workspace is a folder not found);
      // theirs renders their folder's variables, none of ours.
      EXPECT_EQ(sent_target("rq_" + mine, "/rq_" + mine).find("their-secret"), std::string::npos);
      EXPECT_EQ(sent_target(their_request, "/theirs" + n), "/theirs" + n + "?s=their-secret");
      const std::int64_t ours_before = ours_count();
      ok(client_->rpc("models_delete", Json{{"model", {{"model", "folder"}, {"id", folder}, {"workspaceId", other_}}}}.dump()));
      EXPECT_EQ(ours_count(), ours_before);
    }
  }
}

}  // namespace
}  // namespace quib::app_client
