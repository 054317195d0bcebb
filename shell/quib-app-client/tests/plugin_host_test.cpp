// The host services with our runtime, the test plugins and the bundled ones, a real database
// and a real HTTP server on 127.0.0.1: requests from plugins answered in the window's workspace,
// handler errors shown and answered, prompts, links, authentication through plugins, sends made
// by plugins, and response filters.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "host_services_fixture.hpp"
#include "quib/app_client/change_delivery.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugins/bytes.hpp"
#include "quib/process/process.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using http::test_support::Server;
using test_support::HostServices;
using namespace std::chrono_literals;

// Every payload of one event, kept while the test runs.
class Heard {
 public:
  // The callback captures this, so a Heard has to stay where it was built for as long as it is
  // registered. It takes the lock because a payload may arrive on another thread while the test
  // reads.
  Heard(shell::App& app, std::string event) : app_(app) {
    id_ = app_.listen(std::move(event), [this](shell::ListenerId, const std::string& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
    });
  }
  // Unlistening happens in the destructor's body, while the mutex and the list still exist; they
  // are destroyed only after it.
  ~Heard() { app_.unlisten(id_); }
  // Returns a copy made under the lock, so a caller can loop over it or index it while further
  // events are appended. Two calls in a row may therefore differ in size.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  shell::App& app_;
  shell::ListenerId id_ = 0;
  // Ready before the first event, because listen is called in the constructor's body, after the
  // members are constructed. Moved into the initializer list, it could hand an event to a mutex
  // not yet built.
  std::mutex mutex_;
  std::vector<std::string> payloads_;
};

TEST_F(HostServices, CoreRequestsStayInTheWindowsWorkspace) {
  EXPECT_EQ(ask("set_key_value_request", {{"key", "k"}, {"value", "v"}}), R"({"type":"set_key_value_response"})");
  EXPECT_EQ(ask("get_key_value_request", {{"key", "k"}}), R"({"type":"get_key_value_response","value":"v"})");

  // Listening starts before the upsert, so the event of that write cannot slip by between the
  // reply and the registration.
  Heard writes(fixture_.app(), std::string(models_ext::kModelWritesEvent));
  const Json folder = Json::parse(
      ask("upsert_model_request", {{"model", {{"model", "folder"}, {"workspaceId", workspace_}, {"name", "F"}}}}));
  ASSERT_EQ(folder["type"], "upsert_model_response") << folder.dump();
  bool heard = false;
  // The event may come later than the reply, so this polls for up to 100 times 50 ms, about 5
  // seconds. Each pass searches the whole list again. The match is on text, so it depends on the
  // payload being written as compact JSON with updateSource in exactly this form.
  for (int i = 0; i < 100 && !heard; ++i) {
    for (const auto& batch : writes.payloads()) heard |= batch.find(R"("updateSource":{"type":"plugin"})") != std::string::npos;
    if (!heard) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(heard);
  // The request names no workspace: the folder just made is found through the workspace of the
  // window the plugin was asked from.
  EXPECT_EQ(Json::parse(ask("list_folders_request"))["folders"].size(), 1u);
  // The model carries no id, hence "(new)" in the place where the message would name one. The
  // workspace written in the model does not override that of the context.
  EXPECT_EQ(ask("upsert_model_request", {{"model", {{"model", "folder"}, {"workspaceId", other_}, {"name", "F"}}}}),
            R"(error: folder (new) is not in the workspace of the plugin's context)");

  // A window that shows no workspace gives its plugins none.
  ASSERT_TRUE(fixture_.app().create_window(labelled("bare")));
  // This window is never given a /workspaces/ URL, unlike the one called doomed in the prompt
  // test, so there is no workspace to fall back on and the request fails instead of listing some
  // other workspace's folders.
  auto bare = fixture_.client("bare");
  EXPECT_EQ(ask("list_folders_request", Json::object(), &bare), "error: workspace_id is required for list_folders_request");
}

// A burst of requests several times what the core answers at once is answered whole: the rest
// wait in the queues before the listener, none is lost.
TEST_F(HostServices, ABurstOfRequestsIsAnsweredWhole) {
  EXPECT_EQ(render("${[ test.burst(count='6000', type='get_key_value_request', body='{\"key\":\"k\"}') ]}"),
            "6000");
  // A plain render after the burst shows that the plugins still answer and that no leftover reply
  // is taken for this one.
  EXPECT_EQ(render("${[ test.upper(text='after') ]}"), "AFTER");
}

TEST_F(HostServices, AHandlerErrorIsToastedEverywhereAndAnswered) {
  ASSERT_TRUE(fixture_.app().create_window(labelled("second")));
  // Registered only after the second window exists, so the payload count below covers just the
  // failure that follows.
  Heard toasts(fixture_.app(), "show_toast");
  EXPECT_EQ(ask("window_info_request", {{"label", "nope"}}), "error: Plugin error: Failed to find window for nope");
  // There is no polling here: the toast has to be out by the time the plugin gets its error.
  // Exactly one payload is expected although two windows are open, so the event is emitted once
  // and not once per window.
  ASSERT_EQ(toasts.payloads().size(), 1u);
  // Both sides are parsed before comparing, so the order of the keys does not matter.
  EXPECT_EQ(Json::parse(toasts.payloads()[0]),
            Json::parse(R"({"type":"show_toast_request","message":"Plugin error: Failed to find window for nope",)"
                        R"("color":"danger","icon":null,"timeout":30000})"));
  // A request type that the handler does not serve is answered too, with an error naming the type;
  // without an answer, this ask would have nothing to return.
  EXPECT_EQ(ask("boot_request"), "error: Unsupported plugin request in app host handler: boot_request");
  const Json info = Json::parse(ask("window_info_request", {{"label", "main_0"}}));
  EXPECT_EQ(info["workspaceId"], workspace_);
  // A function's text is its value: tags in it stay as they are.
  EXPECT_EQ(render("${[ test.tagged() ]}"), "${[ test.upper(text='not rendered') ]}");
}

TEST_F(HostServices, LinksAndWindowsStayWithinBounds) {
  EXPECT_EQ(ask("open_external_url_request", {{"url", "https://example.test/a"}}),
            R"({"type":"open_external_url_response"})");
  // The entry http:relative has an accepted scheme but no host after it, so a check of the
  // scheme's name alone would let it through. The other three fail on the scheme itself.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http:relative", "ftp://x.test/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ask("open_external_url_request", {{"url", url}}),
              "error: Only http, https and mailto links are opened for plugins");
  }
  EXPECT_EQ(ask("copy_text_request", {{"text", "copied"}}), R"({"type":"copy_text_response"})");
  {
    // The lock guards the desktop's records while they are read. The block ends before the next
    // ask, so the lock is not held while another request is handled.
    std::lock_guard lock(desktop_->mutex);
    // Comparing the whole list also proves that none of the four refused links reached the
    // desktop.
    EXPECT_EQ(desktop_->opened, std::vector<std::string>{"https://example.test/a"});
    EXPECT_EQ(desktop_->copied, std::vector<std::string>{"copied"});
  }
  // The main window is not the plugin's to close or take over.
  EXPECT_EQ(ask("close_window_request", {{"label", "main_0"}}),
            "error: Plugin error: Plugin quib-plugin-test-functions may close only windows it opened, not main_0");
  // The refusal has to leave the window standing, not merely report an error.
  EXPECT_TRUE(fixture_.app().get_window("main_0"));
  // Asking to open a window under a label already in use is answered with a show_toast_response.
  // Only the start of the reply is compared, so the rest of it may change.
  EXPECT_TRUE(ask("open_window_request", {{"url", "/x"}, {"label", "main_0"}}).starts_with(R"({"type":"show_toast_response")"));
}

TEST_F(HostServices, APromptWaitsForItsAnswerOrItsWindow) {
  Heard shown(fixture_.app(), "plugin_event");
  // ask returns only once the prompt is answered, so it runs on its own thread while this one
  // plays the part of the window.
  auto answered = std::async(std::launch::async, [&] {
    return ask("prompt_text_request", {{"id", "p1"}, {"title", "T"}, {"label", "L"}});
  });
  // The plugins may still be booting on a loaded machine: wait for the prompt up to a minute.
  for (int i = 0; i < 2400 && shown.payloads().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(shown.payloads().size(), 1u);
  Json event = Json::parse(shown.payloads()[0]);
  // The answer reuses the prompt's own envelope: only the payload is replaced, and the event is
  // triggered under the id it came with, which is how the reply finds the waiting request.
  event["payload"] = {{"type", "prompt_text_response"}, {"value", "typed"}};
  fixture_.app().trigger(event["id"].get<std::string>(), event.dump());
  EXPECT_EQ(answered.get(), R"({"type":"prompt_text_response","value":"typed"})");

  ASSERT_TRUE(fixture_.app().create_window(labelled("doomed")));
  // The URL gives the new window its workspace, and it is set before the plugin is asked anything
  // from there.
  fixture_.app().get_window("doomed")->set_url("/workspaces/" + workspace_);
  // Declared before the future that uses it by reference. Locals are destroyed in reverse order
  // and the future of std::async waits for its thread, so the client outlives the call.
  auto doomed = fixture_.client("doomed");
  auto closing = std::async(std::launch::async, [&] {
    return ask("prompt_text_request", {{"id", "p2"}, {"title", "T"}, {"label", "L"}}, &doomed);
  });
  // The first prompt is still in the list, so the second has arrived when the size reaches 2.
  // Closing the window earlier could end it before there is a prompt to abandon.
  for (int i = 0; i < 2400 && shown.payloads().size() < 2; ++i) std::this_thread::sleep_for(25ms);
  fixture_.app().get_window("doomed")->close();
  // Nobody answers p2. The close alone must release the waiting call, or get would go on blocking.
  EXPECT_EQ(closing.get(), "error: The window doomed closed before the prompt was answered");
}

TEST_F(HostServices, AuthenticatesThroughThePluginOfTheScheme) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  // The authentication is set on the folder alone; the requests below only name the folder and so
  // have to inherit it.
  const std::string folder = new_id(*client_, {{"model", "folder"}, {"workspaceId", workspace_}, {"name", "F"},
                                               {"authenticationType", "test-token"},
                                               {"authentication", {{"token", "s3cret"}, {"account", "me"}}}});
  // Two separate requests are stored and sent so that their context ids can be compared
  // afterwards.
  for (int i = 0; i < 2; ++i) {
    auto sent = send_stored(request_model(server.url("/a"), {{"folderId", folder}}));
    ASSERT_TRUE(sent) << sent.error();
    // A send that fails still gives a successful reply with its error recorded inside, so checking
    // the call alone is not enough.
    EXPECT_EQ((*sent)["error"], nullptr);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Test-Token"), "s3cret");
  // The plugin may change more than headers: the account has become a query parameter of the URL.
  EXPECT_EQ(requests[0].target, "/a?account=me");
  // Both inherit the folder's authentication: one context id, the folder's.
  EXPECT_EQ(requests[0].header("X-Test-Context"), requests[1].header("X-Test-Context"));
  // The length check gives the equality above its meaning, since two requests that both lacked the
  // header would also be equal.
  EXPECT_EQ(requests[0].header("X-Test-Context").size(), 32u);

  struct Case {
    Json auth;
    std::string authorization;  // the header the server got
    std::string error;          // the error recorded instead
  };
  // The password in the basic case contains a colon on purpose: the pair is joined as ann:pa:ss
  // and encoded whole, giving YW5uOnBhOnNz, and a reader splits it at the first colon. The last
  // case expects the error to list the available types, so adding an authentication plugin to the
  // test set changes that text.
  const std::vector<Case> cases = {
      {{{"authenticationType", "basic"}, {"authentication", {{"username", "ann"}, {"password", "pa:ss"}}}},
       "Basic " + plugins::base64_encode("ann:pa:ss"), ""},
      {{{"authenticationType", "bearer"}, {"authentication", {{"token", "t0k"}}}}, "Bearer t0k", ""},
      {{{"authenticationType", "none"}, {"authentication", {{"token", "x"}}}}, "", ""},
      // Would fail in the plugin without a token: it is not asked.
      {{{"authenticationType", "test-token"}, {"authentication", {{"disabled", true}}}}, "", ""},
      {{{"authenticationType", "nope"}}, "",
       "Failed to prepare request before send: Failed to apply authentication plugin: Auth plugin not found: nope. "
       "The authentication types the plugins provide are basic, bearer and test-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.dump());
    // One server serves the cases and the two sends above, so each case counts from the requests
    // already recorded.
    const auto before = server.requests().size();
    auto sent = send_stored(request_model(server.url("/b"), c.auth));
    ASSERT_TRUE(sent) << sent.error();
    if (!c.error.empty()) {
      EXPECT_EQ((*sent)["error"], c.error);
      // A failure to authenticate stops the send before anything goes out; the request is not sent
      // without its credentials.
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
  // This request has neither an id nor a workspace, so it takes the window's workspace, and a
  // response record is made for it all the same.
  const Json unsaved = Json::parse(ask("send_http_request_request", {{"httpRequest", {{"url", server.url("/u")}}}}));
  // The body comes back in base64, since JSON strings cannot carry arbitrary bytes: pong arrives
  // as cG9uZw==.
  EXPECT_EQ(unsaved["body"], plugins::base64_encode("pong")) << unsaved.dump();
  EXPECT_TRUE(unsaved["httpResponse"]["id"].get<std::string>().starts_with("rs_"));

  const std::string stored_request = new_id(*client_, request_model(server.url("/s")));
  // Giving the id of a stored request ties the response to it, as the requestId below shows.
  const Json stored = Json::parse(ask("send_http_request_request",
                                      {{"httpRequest", request_model(server.url("/s"), {{"id", stored_request}})}}));
  const std::string response_id = stored["httpResponse"]["id"];
  EXPECT_EQ(stored["httpResponse"]["requestId"], stored_request);
  EXPECT_EQ(stored["httpResponse"]["status"], 200);
  // Reading the body back through the client by response id shows that the plugin's send was
  // stored, not just returned to the plugin.
  auto body = client_->rpc("cmd_http_response_body", Json{{"responseId", response_id}}.dump());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(Json::parse(*body)["content"], "pong");

  EXPECT_EQ(ask("send_http_request_request", {{"httpRequest", request_model(server.url("/x"), {{"workspaceId", other_}})}}),
            "error: HTTP request does not belong to the selected workspace");
  // The count is two, for /u and /s: the request of the other workspace was refused before it
  // reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HostServices, APluginRendersAndSendsOnlyItsWorkspacesRecords) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("pong"); });
  // Another workspace's folder, with a secret in its environment, a Bearer token and a header.
  const std::string theirs = new_id(*client_, {{"model", "folder"}, {"workspaceId", other_}, {"name", "Theirs"},
                                               {"authenticationType", "bearer"},
                                               {"authentication", {{"token", "their-token"}}},
                                               {"headers", Json::array({{{"name", "X-Theirs"}, {"value", "1"}}})}});
  // The secret belongs to the folder's environment, so a request rendered as if it were in that
  // folder would resolve the secret tag in the first case's URL.
  new_id(*client_, {{"model", "environment"}, {"workspaceId", other_}, {"parentModel", "folder"}, {"parentId", theirs},
                    {"name", "E"}, {"variables", Json::array({{{"name", "secret"}, {"value", "their-secret"}}})}});
  const std::string their_request = new_id(*client_, {{"model", "http_request"}, {"workspaceId", other_}, {"name", "R"}});
  // A folder of ours whose parent is theirs: it would inherit all of that. The store refuses to
  // make one; a database written before that rule may still hold it, as this row set by hand.
  const std::string under_theirs = "fl_under";
  // The row is first written as a valid top-level folder through the normal upsert, then moved by
  // plain SQL in the same transaction, because the upsert would refuse the foreign parent.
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
  // The same parent given through the client is refused, which confirms the rule that the row
  // above had to be set by hand to break.
  EXPECT_EQ(client_->rpc("models_upsert", Json{{"model", {{"model", "folder"}, {"workspaceId", workspace_},
                                                          {"name", "Under"}, {"folderId", theirs}}}}.dump())
                .error(),
            "HTTP error: Folder " + theirs + " is not in the workspace " + workspace_);
  // No folder with this id is ever made. It is refused in the same words as a foreign one, so a
  // plugin cannot tell from the message whether a folder exists elsewhere.
  const std::string gone = "fl_gone";
  const std::string refused = " is not in the workspace of the plugin's context";
  struct Case {
    Json http_request;  // the request the plugin names (the gRPC one has the same folder)
    std::string error;
  };
  // In the second case the named folder is in the right workspace and the error names its parent:
  // fl_under passes, then its parent is refused. Checking only the folder a request names would
  // miss this, so the whole chain has to be checked.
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
    // The last case is identified by the id of an HTTP request and has no folder, so there is
    // nothing to carry over to a gRPC request.
    if (!c.http_request.contains("folderId")) continue;
    Json grpc = {{"url", "localhost:1"}, {"folderId", c.http_request["folderId"]}};
    EXPECT_EQ(ask("render_grpc_request_request", {{"grpcRequest", grpc}, {"purpose", "send"}}), c.error);
  }
  EXPECT_EQ(ask("render_http_request_request", {{"httpRequest", {{"url", "x"}, {"workspaceId", other_}}}, {"purpose", "send"}}),
            "error: Workspace " + other_ + refused);
  // Each case was also sent, so an empty list shows that the refusals came before any traffic.
  EXPECT_TRUE(server.requests().empty());

  // A folder of our own renders with its environment.
  const std::string ours = new_id(*client_, {{"model", "folder"}, {"workspaceId", workspace_}, {"name", "Ours"}});
  new_id(*client_, {{"model", "environment"}, {"workspaceId", workspace_}, {"parentModel", "folder"}, {"parentId", ours},
                    {"name", "E"}, {"variables", Json::array({{{"name", "secret"}, {"value", "our-secret"}}})}});
  // The counterpart to the refusals: the same kind of folder and variable in the right workspace
  // must resolve, or the checks above could pass merely because folders never work.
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
  // Each call sends a new request and then reads the stored body through the filter. If the read
  // fails it returns a null Json, which equals none of the expected objects.
  auto filtered = [&](const std::string& path, const std::string& filter) {
    auto sent = send_stored(request_model(server.url(path)));
    EXPECT_TRUE(sent) << sent.error();
    auto reply = client_->rpc("cmd_http_response_body",
                              Json{{"responseId", (*sent)["id"]}, {"filter", filter}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? Json::parse(*reply) : Json();
  };
  // A JSONPath result is a list of matches, so even a single number comes back inside an array,
  // printed with an indent of two. The \n in the raw string is JSON's own escape and becomes a
  // line break when parsed.
  EXPECT_EQ(filtered("/json", "$.json.n"), Json::parse(R"({"content":"[\n  5\n]","error":null})"));
  EXPECT_EQ(filtered("/xml", "//item/@id"), Json::parse(R"({"content":"1\n2","error":null})"));
  // Expressions that compute a value rather than select nodes give the value.
  for (const auto& [expression, value] : {std::pair{"count(//item)", "2"}, std::pair{"string(//item[2])", "b"},
                                          std::pair{"//item[1] = 'a'", "true"}, std::pair{"sum(//item/@id) div 4", "0.75"}}) {
    // The last expression adds the ids, 1 + 2 = 3, and divides by 4 to give 0.75. The comparison
    // with 'a' holds because the text of the first item is a.
    EXPECT_EQ(filtered("/xml", expression), (Json{{"content", value}, {"error", nullptr}})) << expression;
  }
  // A bad expression does not fail the call: the reply succeeds and carries the message in its
  // error field.
  EXPECT_EQ(filtered("/xml", "//*[")["error"], "Invalid XPath expression: XPath parse error");
  EXPECT_EQ(filtered("/json", "")["content"], R"({"json":{"n":5}})");
}

// Numbers, texts and truth values come back as xmllint --xpath prints them (less its line end);
// element sets as its markup, one element a line.
TEST_F(HostServices, XPathResultsReadAsXmllintPrintsThem) {
  // The document holds the awkward cases: a book without a price, an escaped ampersand and a
  // letter of two bytes in UTF-8. Thus two books have a price, the prices sum to 17.5, and the
  // title Gâteau has a length of 6 characters though it takes 7 bytes.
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
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it. Server and file get the same bytes, so a difference in results
  // comes from the evaluation.
  std::ofstream(file, std::ios::binary) << xml;

  // No expected values are written here, since xmllint supplies them; a new expression needs only
  // its own entry. The numbers probe formatting at its edges: infinities, NaN, very small values,
  // large ones and the inexact sum 0.1 + 0.2.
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
    // One stored response serves the whole list, because only the filter changes between calls.
    auto reply = client_->rpc("cmd_http_response_body",
                              Json{{"responseId", (*sent)["id"]}, {"filter", expression}}.dump());
    ASSERT_TRUE(reply) << reply.error();
    const Json filtered = Json::parse(*reply);
    EXPECT_EQ(filtered["error"], nullptr);
    // This needs xmllint on the machine running the test. The expression is passed as an argument
    // of its own, so its quotes and spaces need no shell escaping.
    auto xmllint = process::run_output({"xmllint", {"--xpath", expression, file.string()}, {}},
                                       {.input = std::nullopt, .limit = std::chrono::seconds(10), .stop = {}});
    ASSERT_TRUE(xmllint) << xmllint.error().message;
    // xmllint exits with a non-zero code when an expression selects an empty node set, so entries
    // that return elements must match something; string(//nope) is fine because it yields a text.
    ASSERT_EQ(xmllint->exit_code, 0) << xmllint->standard_error;
    std::string printed = xmllint->standard_output;
    // Only one line end is dropped, so 3 followed by a line break becomes 3, while any further
    // line break in the result still counts in the comparison.
    if (printed.ends_with('\n')) printed.pop_back();
    EXPECT_EQ(filtered["content"], printed);
  }
}

}  // namespace
}  // namespace quib::app_client
