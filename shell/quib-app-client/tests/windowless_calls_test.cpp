// Calls from a caller with no window of its own (`quib call` without --window), through the
// program: the windows opened for their workspaces keep off the labels of the main windows and
// stay few, a call's warnings reach that call alone, a call its command refuses writes nothing,
// and the exit status says failure only for a failure. Also the request bodies that
// `quib help http_request` shows, each sent as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "program_fixture.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/codec/json.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/shell/ipc.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A server whose requests are held until released: each waits, and the test waits for the
// count of them that arrived. Released at the latest when it goes, so that its threads end.
class HeldServer {
 public:
  HeldServer()
      : server_([this](const http::test_support::Request&) {
          std::unique_lock lock(mutex_);
          ++arrived_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
          return http::test_support::reply("held");
        }) {}
  ~HeldServer() { release(); }
  std::string url() const { return server_.url("/"); }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool released_ = false;
  http::test_support::Server server_;  // last: its threads end before the state they use
};

class WindowlessCalls : public test_support::ProgramFixture {
 protected:
  void upsert(const Json& model) {
    auto stored = run({"call", "models_upsert", Json{{"model", model}}.dump()});
    ASSERT_EQ(stored.code, 0) << stored.err;
  }
  void workspace(const std::string& id) { upsert({{"model", "workspace"}, {"id", id}, {"name", id}}); }
  void request(const std::string& id, const std::string& workspace_id, const std::string& url) {
    upsert({{"model", "http_request"}, {"id", id}, {"workspaceId", workspace_id}, {"url", url}});
  }
};

// Every row of every table of the program's database, as text.
std::string database_rows(const fs::path& file) {
  auto db = database::Connection::open(file.string());
  EXPECT_TRUE(db) << db.error().text;
  if (!db) return {};
  std::vector<std::string> tables;
  auto names = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_TRUE(names);
  while (names && names->step().value_or(false)) tables.emplace_back(names->row().text(0));
  std::string out;
  for (const auto& table : tables) {
    auto rows = db->prepare("SELECT * FROM \"" + table + "\"");
    EXPECT_TRUE(rows) << table;
    if (!rows) continue;
    while (rows->step().value_or(false)) {
      const database::Row row = rows->row();
      out += table + ":";
      for (int i = 0; i < row.column_count(); ++i) {
        out += row.type(i) == database::ColumnType::Null ? std::string("NULL") : "'" + std::string(row.text(i)) + "'";
        out += ',';
      }
      out += '\n';
    }
  }
  return out;
}

// A windowless call's window is its workspace's own: cmd_new_main_window still opens main_1,
// a call naming main_1 acts in main_1's workspace, and a call naming no window stays main_0's.
TEST_F(WindowlessCalls, TheirWindowsKeepOffTheMainWindowsLabels) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  for (const std::string id : {"wk_a", "wk_b"}) {
    workspace(id);
    ASSERT_EQ(run({"call", "cmd_enable_encryption", Json{{"workspaceId", id}}.dump()}).code, 0);
  }
  ASSERT_EQ(run({"call", "models_workspace_models", R"({"workspaceId":"wk_a"})"}).code, 0);
  auto opened = run({"call", "cmd_new_main_window", R"({"url":"/workspaces/wk_b"})"});
  ASSERT_EQ(opened.code, 0) << opened.err;
  auto secured = run({"call", "--window", "main_1", "cmd_secure_template", R"({"template":"pw"})"});
  ASSERT_EQ(secured.code, 0) << secured.err;
  auto in_b = run({"call", "--workspace", "wk_b", "cmd_decrypt_template",
                   Json{{"template", Json::parse(secured.out)}}.dump()});
  EXPECT_EQ(in_b.code, 0) << "main_1 is wk_b's window: " << in_b.err;
  EXPECT_EQ(in_b.out, "\"pw\"\n");
  // main_0 is the window of a call that names none, whatever windows calls opened.
  auto unnamed = run({"call", "cmd_secure_template", R"({"template":"pw"})"});
  EXPECT_EQ(unnamed.code, 1) << unnamed.out;
  EXPECT_EQ(stop_app(), 0);
}

// Two calls at once: the one that misspelt a member is warned, the other (attached to the same
// window) hears nothing of it.
TEST_F(WindowlessCalls, AWarningReachesOnlyTheCallThatCausedIt) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http::test_support::Server server([&](const http::test_support::Request& request) {
    if (request.target == "/hold") {
      arrived.set_value();
      released.wait();
    }
    return http::test_support::reply("ok");
  });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_w");
  request("rq_hold", "wk_w", server.url("/hold"));
  const pid_t held = spawn({"call", "cmd_send_http_request", R"({"requestId":"rq_hold"})"}, "held");
  arrived.get_future().wait();
  auto misspelt = run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_w2","nmae":"W"}})"});
  EXPECT_EQ(misspelt.code, 0);
  EXPECT_EQ(misspelt.err, "quib: warning: unknown member `nmae` of workspace; did you mean `name`?\n");
  release.set_value();
  auto other = finish(held, "held");
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.err, "") << "the warning went to the other call";
  EXPECT_EQ(stop_app(), 0);
}

// A call whose request does not read is refused before anything is written: no cookie jar is
// made for its workspace, nor anything else.
TEST_F(WindowlessCalls, ARefusedCallLeavesTheDatabaseAsItWas) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_r");
  request("rq_r", "wk_r", "http://127.0.0.1:9/");
  // Once the plugins have booted: their first boot stores their records.
  ASSERT_EQ(run({"call", "cmd_get_http_authentication_summaries", "{}"}).code, 0);
  const std::string before = database_rows(data_dir() / "db.sqlite");
  ASSERT_NE(before.find("'rq_r'"), std::string::npos) << before;
  auto refused = run({"call", "cmd_send_http_request", R"({"requestId":"rq_r","environmentId":5})"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("invalid type: integer `5`, expected a string"), std::string::npos) << refused.err;
  EXPECT_EQ(database_rows(data_dir() / "db.sqlite"), before);
  EXPECT_EQ(stop_app(), 0);
}

// A reply that carries an `error` as part of a success (a filter that does not apply to the
// body) exits 0; a response record whose send failed still exits 1.
TEST_F(WindowlessCalls, OnlyAFailureExitsOne) {
  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::reply("plain words", 200, {{"Content-Type", "text/plain"}});
  });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_f");
  request("rq_f", "wk_f", server.url("/text"));
  request("rq_down", "wk_f", "http://127.0.0.1:9/");
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_f"})"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = Json::parse(sent.out)["id"].get<std::string>();
  auto filtered = run({"call", "cmd_http_response_body", Json{{"responseId", id}, {"filter", "$.a"}}.dump()});
  EXPECT_EQ(filtered.code, 0) << filtered.err;
  const Json answer = Json::parse(filtered.out);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("The body is not JSON")) << filtered.out;
  EXPECT_EQ(filtered.err, "");
  EXPECT_EQ(run({"call", "cmd_send_http_request", R"({"requestId":"rq_down"})"}).code, 1);
  EXPECT_EQ(stop_app(), 0);
}

// A JSONPath expression that does not read says where in the expression the error is, whatever
// the filter script around it (the evaluator reads each `@` name spelled out); one whose bracket
// is left open names what is missing, where the library would read it as closed.
TEST_F(WindowlessCalls, AJsonPathErrorSaysWhereInTheExpressionItIs) {
  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::reply(R"({"book":[{"price":1}]})", 200, {{"Content-Type", "application/json"}});
  });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_j");
  request("rq_j", "wk_j", server.url("/"));
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_j"})"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = Json::parse(sent.out)["id"].get<std::string>();
  const std::pair<std::string, std::string> cases[] = {
      {"$.book[?(@.price <)]", "Expected expression after < at character 18"},
      {"$.book[?(@.price <", "`)]` is missing at the end: the `(` at character 8 and the `[` at character 6 are not closed"},
      {"$.book[", "`]` is missing at the end: the `[` at character 6 is not closed"},
      {"$.book[0", "`]` is missing at the end: the `[` at character 6 is not closed"},
      {"$.book[?(@.price < 9)", "`]` is missing at the end: the `[` at character 6 is not closed"},
      {"$.book[0)", "`)` at character 8 where `]` closes the `[` at character 6"},
      {"$.book[0]]", "the `]` at character 9 closes nothing"},
      {"$.book[?(@.price < 9)])", "the `)` at character 22 closes nothing"},
      {R"($.book[?(@.t == "a])", R"(the `"` at character 16 is not closed: `"` is missing)"},
      {"$.book[?(@.price < 10 +)]", "Expected expression after + at character 23"},
      {"$.book[?(@root.x && @property ==)]", "Expected expression after == at character 32"},
  };
  for (const auto& [filter, error] : cases) {
    SCOPED_TRACE(filter);
    auto filtered = run({"call", "cmd_http_response_body", Json{{"responseId", id}, {"filter", filter}}.dump()});
    EXPECT_EQ(filtered.code, 0) << filtered.err;
    EXPECT_EQ(Json::parse(filtered.out)["error"], "Invalid JSONPath expression: " + error) << filtered.out;
  }
  EXPECT_EQ(stop_app(), 0);
}

// `quib help http_request` gives one example line for each kind of body; each, stored as it
// stands (its file paths pointed at files of the test's), sends the body it says.
TEST_F(WindowlessCalls, TheHelpsBodyExamplesSendTheirBodies) {
  auto help = run({"help", "http_request"});
  ASSERT_EQ(help.code, 0) << help.err;
  const fs::path photo = dir_ / "photo.png";
  const fs::path data = dir_ / "data.bin";
  std::ofstream(photo, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  std::ofstream(data, std::ios::binary) << std::string("\x00\x01\x02 bytes", 9);
  struct Case {
    std::string kind;
    std::string content_type;  // "multipart": the boundary follows
    std::vector<std::string> body_has;
  };
  const std::vector<Case> cases = {
      {"text", "text/plain", {"Hello"}},
      {"JSON", "application/json", {R"({"name":"Ann"})"}},
      {"form", "application/x-www-form-urlencoded", {"name=Ann&city=Paris"}},
      {"multipart",
       "multipart/form-data; boundary=",
       {"Content-Disposition: form-data; name=\"name\"\r\n\r\nAnn\r\n",
        "Content-Disposition: form-data; name=\"photo\"; filename=\"photo.png\"\r\nContent-Type: image/png\r\n\r\n\x89PNG"}},
      {"file", "application/octet-stream", {std::string("\x00\x01\x02 bytes", 9)}},
      {"GraphQL", "application/json", {R"({"query":"query { user(id: 1) { name } }","variables":{"id":1}})"}},
  };
  http::test_support::Server server([](const http::test_support::Request& request) {
    return http::test_support::reply(request.body, 200, {{"X-Sent-Type", request.header("Content-Type")}});
  });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_bodies");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string marker = "\n  " + c.kind + ": ";
    const auto at = help.out.find(marker);
    ASSERT_NE(at, std::string::npos) << help.out;
    const auto start = at + marker.size();
    std::string line = help.out.substr(start, help.out.find('\n', start) - start);
    for (const auto& [shown, real] : {std::pair{"/path/to/photo.png", photo}, std::pair{"/path/to/data.bin", data}}) {
      if (auto path = line.find(shown); path != std::string::npos) line.replace(path, std::string(shown).size(), real.string());
    }
    Json model = Json::parse(line, nullptr, false);
    ASSERT_TRUE(model.is_object()) << line;
    model.update(Json{{"model", "http_request"}, {"id", "rq_body"}, {"workspaceId", "wk_bodies"},
                      {"method", "POST"}, {"url", server.url("/echo")}});
    upsert(model);
    auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_body"})"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    const Json response = Json::parse(sent.out);
    std::string sent_type;
    for (const auto& header : response["headers"]) {
      std::string name = header["name"];
      std::ranges::transform(name, name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name == "x-sent-type") sent_type = header["value"];
    }
    EXPECT_TRUE(sent_type.starts_with(c.content_type)) << sent_type;
    const std::string body = read_file(response["bodyPath"].get<std::string>());
    for (const auto& part : c.body_has) EXPECT_NE(body.find(part), std::string::npos) << body;
  }
  EXPECT_EQ(stop_app(), 0);
}

// Calls that all run at once each hold their workspace's window; once they have ended, no more
// than the bound stay open (a call naming a closed window by its label is refused).
TEST_F(WindowlessCalls, ManyCallsAtOnceLeaveNoMoreThanTheBoundOpenOnceTheyEnd) {
  // Twice the bound, and no more sends than run at once: each is known to hold its window once
  // its request has reached the server.
  constexpr std::size_t kCalls = 2 * app_commands::kCallWindowLimit;
  HeldServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  for (std::size_t i = 0; i < kCalls; ++i) {
    workspace("wk_" + std::to_string(i));
    request("rq_" + std::to_string(i), "wk_" + std::to_string(i), server.url());
  }
  std::vector<pid_t> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(spawn({"call", "cmd_send_http_request", Json{{"requestId", "rq_" + std::to_string(i)}}.dump()},
                          "call_" + std::to_string(i)));
  }
  server.wait_for(kCalls);
  server.release();
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto sent = finish(calls[i], "call_" + std::to_string(i));
    EXPECT_EQ(sent.code, 0) << sent.err;
  }
  std::size_t open = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    const std::string label = std::string(app_commands::kCallWindowPrefix) + "wk_" + std::to_string(i);
    auto named = run({"call", "--window", label, "models_get_settings", "{}"});
    if (named.code == 0) {
      ++open;
    } else {
      EXPECT_NE(named.err.find("window not found: " + label), std::string::npos) << named.err;
    }
  }
  EXPECT_EQ(open, app_commands::kCallWindowLimit);
  EXPECT_EQ(stop_app(), 0);
}

// With every session of the copy busy, one more call waits for a session to come free instead
// of failing or running beside the copy; and call clients that have connected and not yet sent
// their call are not closed to make room for it, however long the call waits (their calls
// would be lost, "End of file"): they hold half of the sessions, as many as such clients keep.
TEST_F(WindowlessCalls, ACallPastTheSessionLimitWaitsForAFreeSession) {
  HeldServer server;
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_s");
  request("rq_s", "wk_s", server.url());
  const std::size_t limit = shell::IpcLimits{}.max_sessions;
  // Half of the sessions busy with a call that is held, half connected as `quib call` connects
  // and not calling yet.
  std::vector<shell::IpcClient> sessions;
  for (std::size_t i = 0; i < limit; ++i) {
    shell::IpcClient::Options options{info->token, "", "", std::chrono::seconds(60)};
    options.broadcasts = false;
    auto session = shell::IpcClient::connect(info->port, options);
    ASSERT_TRUE(session) << session.error().text;
    if (i % 2 == 0) {
      ASSERT_TRUE(session->send_text(
          R"({"id":1000,"cmd":"rpc","args":{"cmd":"cmd_send_http_request","payload":{"requestId":"rq_s"}}})"));
      // Answered after the held call was read: that call is running, and the session busy.
      ASSERT_TRUE(session->rpc("models_get_settings", "{}"));
    }
    sessions.push_back(std::move(*session));
  }
  const pid_t waiting = spawn({"call", "models_get_settings", "{}"}, "waiting");
  // The copy says it turned the call's session away (a warning, so on its console).
  const std::string refused = "Refused IPC connection: too many IPC sessions";
  for (int i = 0; i < 1200 && read_file(dir_ / "app.err").find(refused) == std::string::npos &&
                  read_file(dir_ / "app.out").find(refused) == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE((read_file(dir_ / "app.err") + read_file(dir_ / "app.out")).find(refused), std::string::npos);
  for (std::size_t i = 1; i < limit; i += 2) {
    auto answered = sessions[i].rpc("models_get_settings", "{}");
    EXPECT_TRUE(answered) << "session " << i << ": " << answered.error();
  }
  server.release();
  auto answered = finish(waiting, "waiting");
  EXPECT_EQ(answered.code, 0) << answered.err;
  // Told once why it waits, not left to guess.
  EXPECT_EQ(answered.err, "quib: the running copy has no session free: all 64 are busy: 0 windows, 64 call clients, "
                          "0 feeding calls; waiting for a place (Ctrl-C stops)\n");
  EXPECT_EQ(stop_app(), 0);
}

// A body its bodyType does not send from, or one with no bodyType, is warned of as an unknown
// member is, where the request is stored and again at each send of it (its caller may not be the
// one who stored it); the request is stored and sent as it would be. Only what is written and
// not sent is a slip: an empty body loses nothing.
TEST_F(WindowlessCalls, ABodyItsTypeDoesNotReadIsWarnedOf) {
  struct Case {
    Json fields;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {{{"bodyType", "application/json"}, {"body", {{"txt", "{}"}}}},
       "body of http_request has no `text`, which its bodyType `application/json` sends"},
      {{{"bodyType", "application/json"}, {"body", {{"text", {{"a", 1}}}}}},
       "`text` in the body of http_request is an object, not the string its bodyType `application/json` sends"},
      {{{"body", {{"text", "hello"}}}}, "body of http_request has members but no `bodyType`: none of them is sent"},
      {{{"bodyType", nullptr}, {"body", {{"text", "hello"}}}},
       "body of http_request has members but no `bodyType`: none of them is sent"},
      {{{"bodyType", "multipart/form-data"}, {"body", {{"form", "name=Ann"}}}},
       "`form` in the body of http_request is a string, not the array its bodyType `multipart/form-data` sends"},
      {{{"bodyType", "binary"}, {"body", {{"file", "/tmp/x"}}}},
       "body of http_request has no `filePath`, which its bodyType `binary` sends"},
      {{{"bodyType", "graphql"}, {"body", {{"query", "{ a }"}, {"variables", {{"id", 1}}}}}},
       "`variables` in the body of http_request is an object, not the string its bodyType `graphql` sends: the "
       "query goes without them; write them as JSON text, `\"variables\":\"{\\\"id\\\":1}\"`"},
      {{{"bodyType", ""}, {"body", {{"txt", "hello"}}}}, "body of http_request has no `text`, which its empty bodyType sends"},
      {{{"bodyType", "application/json"}, {"body", {{"text", "{}"}}}}, ""},
      {{{"bodyType", "graphql"}, {"body", {{"query", "{ a }"}}}}, ""},
      {{{"bodyType", "graphql"}, {"body", {{"variables", "{}"}}}}, ""},  // sent, with an empty query
      {{{"bodyType", "application/json"}, {"body", Json::object()}}, ""},
      {{{"bodyType", "binary"}, {"body", Json::object()}}, ""},
      {{{"body", Json::object()}}, ""},
  };
  // The server's thread writes what it was sent; the lock makes that visible to this one.
  std::mutex sent_mutex;
  std::string sent_body = "none";
  http::test_support::Server echo([&](const http::test_support::Request& request) {
    std::lock_guard lock(sent_mutex);
    sent_body = request.body;
    return http::test_support::reply("ok");
  });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    Json model{{"model", "http_request"}, {"id", "rq_b"}, {"workspaceId", "wk_b"}, {"method", "POST"},
               {"url", echo.url("/")}};
    model.update(c.fields);
    const std::string warned = c.warning.empty() ? "" : "quib: warning: " + c.warning + "\n";
    auto stored = run({"call", "models_upsert", Json{{"model", model}}.dump()});
    EXPECT_EQ(stored.code, 0) << stored.err;
    EXPECT_EQ(stored.err, warned);
    auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_b"})"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.err, warned) << "at the send";
  }
  // The slip of the first case, in a request sent unsaved: warned of under the same name, and
  // sent without a body.
  auto sent = run({"call", "cmd_send_ephemeral_request",
                   Json{{"request", {{"model", "http_request"}, {"workspaceId", "wk_b"}, {"method", "POST"},
                                     {"url", echo.url("/")}, {"bodyType", "application/json"},
                                     {"body", {{"txt", "{}"}}}}}}.dump()});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "quib: warning: " + cases[0].warning + "\n");
  {
    std::lock_guard lock(sent_mutex);
    EXPECT_EQ(sent_body, "");
  }
  EXPECT_EQ(stop_app(), 0);
}

// `{{name}}` where a variable `name` exists goes out as written and is warned of at the send,
// for a header, a query parameter and the body's text alike; the form the warning gives sends
// the variable's value.
TEST_F(WindowlessCalls, BracesWhereAVariableExistsAreWarnedOfAndTheGivenFormSends) {
  std::mutex sent_mutex;
  http::test_support::Request got;
  http::test_support::Server echo([&](const http::test_support::Request& request) {
    std::lock_guard lock(sent_mutex);
    got = request;
    return http::test_support::reply("ok");
  });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  workspace("wk_v");
  upsert({{"model", "environment"}, {"id", "ev_v"}, {"workspaceId", "wk_v"}, {"name", "Base"},
          {"parentModel", "workspace"}, {"variables", {{{"name", "token"}, {"value", "s3cret"}}}}});
  struct Case {
    Json fields;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {{{"headers", {{{"name", "Authorization"}, {"value", "Bearer {{token}}"}}}}},
       "header `Authorization` of http_request sends `{{token}}` as written, not the variable `token`: `{{ }}` is "
       "not a template here, write `${[ token ]}`"},
      {{{"urlParameters", {{{"name", "t"}, {"value", "{{ token }}"}}}}},
       "query parameter `t` of http_request sends `{{token}}` as written, not the variable `token`: `{{ }}` is not "
       "a template here, write `${[ token ]}`"},
      {{{"bodyType", "application/json"}, {"body", {{"text", R"({"t":"{{token}}"})"}}}},
       "the body's `text` of http_request sends `{{token}}` as written, not the variable `token`: `{{ }}` is not a "
       "template here, write `${[ token ]}`"},
      {{{"headers", {{{"name", "X-Other"}, {"value", "{{other}}"}}}}}, ""},  // no such variable
      {{{"headers", {{{"name", "Authorization"}, {"value", "{{token}}"}, {"enabled", false}}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    Json model{{"model", "http_request"}, {"id", "rq_v"}, {"workspaceId", "wk_v"}, {"method", "POST"},
               {"url", echo.url("/")}};
    model.update(c.fields);
    upsert(model);
    auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_v"})"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.err, c.warning.empty() ? "" : "quib: warning: " + c.warning + "\n");
  }
  // The form given, written in each place, sends the value.
  upsert({{"model", "http_request"}, {"id", "rq_v"}, {"workspaceId", "wk_v"}, {"method", "POST"},
          {"url", echo.url("/")}, {"headers", {{{"name", "Authorization"}, {"value", "Bearer ${[ token ]}"}}}},
          {"urlParameters", {{{"name", "t"}, {"value", "${[ token ]}"}}}}, {"bodyType", "application/json"},
          {"body", {{"text", R"({"t":"${[ token ]}"})"}}}});
  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_v"})"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  {
    std::lock_guard lock(sent_mutex);
    EXPECT_EQ(got.header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(got.target, "/?t=s3cret");
    EXPECT_EQ(got.body, R"({"t":"s3cret"})");
  }
  EXPECT_EQ(stop_app(), 0);
}

// The windows opened for windowless calls stay few: the least recently used one goes once
// there are more than the bound, but never one a call in flight is using.
TEST(CallWindows, StayFewAndNoneClosesUnderARunningCall) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http::test_support::Server server([&](const http::test_support::Request&) {
    arrived.set_value();
    released.wait();
    return http::test_support::reply("held");
  });
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client();
  const std::size_t named = app_commands::kCallWindowLimit * 2 + 3;
  for (std::size_t i = 0; i < named; ++i) {
    const std::string id = "wk_" + std::to_string(i);
    ok(client.rpc("models_upsert", Json{{"model", {{"model", "workspace"}, {"id", id}, {"name", id}}}}.dump()));
  }
  ok(client.rpc("models_upsert", Json{{"model", {{"model", "http_request"}, {"id", "rq_held"}, {"workspaceId", "wk_0"},
                                                 {"url", server.url("/")}}}}.dump()));
  auto held_client = fixture.client();
  auto held = std::async(std::launch::async, [&] {
    return held_client.rpc("cmd_send_http_request", R"({"requestId":"rq_held"})", "", shell::kWorkspaceOfRecord);
  });
  arrived.get_future().wait();
  auto call_windows = [&] {
    std::size_t count = 0;
    for (const auto& [label, window] : fixture.app().windows()) {
      EXPECT_FALSE(label.starts_with("main_") && label != "main_0") << label;
      if (label.starts_with(app_commands::kCallWindowPrefix)) ++count;
    }
    return count;
  };
  for (std::size_t i = 1; i < named; ++i) {
    SCOPED_TRACE(i);
    ok(client.rpc("models_workspace_models", Json{{"workspaceId", "wk_" + std::to_string(i)}}.dump(), "",
                  shell::kWorkspaceOfRecord));
    EXPECT_LE(call_windows(), app_commands::kCallWindowLimit);
    EXPECT_TRUE(fixture.app().get_window(std::string(app_commands::kCallWindowPrefix) + "wk_0"))
        << "the window of the call in flight stays";
  }
  release.set_value();
  auto answered = held.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(Json::parse(*answered)["status"], 200) << *answered;
  // Used again, the window of a workspace stays the same one.
  ok(client.rpc("models_workspace_models", R"({"workspaceId":"wk_5"})", "", shell::kWorkspaceOfRecord));
  const std::size_t before = call_windows();
  ok(client.rpc("models_workspace_models", R"({"workspaceId":"wk_5"})", "", shell::kWorkspaceOfRecord));
  EXPECT_EQ(call_windows(), before);
}

}  // namespace
}  // namespace quib::app_client
