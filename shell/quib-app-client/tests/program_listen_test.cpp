// `quib listen` and `quib emit`: a window's events printed as lines of JSON until Ctrl-C, an event
// or a time-out, and events sent in as a front end sends them.
#include "program_test.hpp"

namespace quib::app_client::program_test {
namespace {

// Events out: `quib listen` prints each event of its window as one JSON line, until Ctrl-C, its
// --until event or its --timeout. Events in: a deep link's dialog answered with `quib emit`.
TEST_F(ProgramTest, ListenFollowsAWindowsEventsUntilAnEventOrATimeOut) {
  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::reply("{}", 200, {{"Content-Type", "application/json"}});
  });
  const std::string url = server.url("/data.json");
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  // A dialog that no front end is left to answer closes unanswered: this one stays connected
  // from the deep link until the answer, as a window would, after the first listener has ended.
  pid_t window = spawn({"listen", "--timeout", "60"}, "window");
  wait_for("window.err", "listening");
  pid_t listening = spawn({"listen", "--until", "deep-link://new-url", "--timeout", "30"}, "listen");
  wait_for("listen.err", "quib: listening to window main_0 (Ctrl-C stops)\n");
  EXPECT_EQ(run({"quib://import-data?url=" + url}).code, 0);
  auto heard = finish(listening, "listen");
  EXPECT_EQ(heard.code, 0) << heard.err;
  std::istringstream lines(heard.out);
  std::vector<Json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"event", "deep-link://new-url"}, {"payload", {"quib://import-data?url=" + url}}}));

  auto dialog = std::ranges::find(events, "dialog://message", [](const Json& e) { return e["event"]; });
  ASSERT_NE(dialog, events.end()) << heard.out;
  EXPECT_EQ((*dialog)["payload"]["message"], "Import data from " + url + "?");
  // The dialog's answer is an event of the front end; `emit` sends it as one would, and the
  // confirmed import fetches its URL.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(run({"emit", (*dialog)["payload"]["id"].get<std::string>(), "true"}).code, 0);
  server.wait_for_requests(1);
  EXPECT_EQ(server.requests().size(), 1u);
  ::kill(window, SIGINT);
  finish(window, "window");

  // Log lines come without the colour codes of a console: a failed call logs one.
  pid_t logs = spawn({"listen", "--until", "log://log", "--timeout", "30"}, "logs");
  wait_for("logs.err", "listening");
  EXPECT_EQ(run({"call", "cmd_send_http_request", R"({"requestId":"rq_none"})"}).code, 1);
  auto logged = finish(logs, "logs");
  EXPECT_EQ(logged.code, 0) << logged.err;
  EXPECT_NE(logged.out.find(R"({"event":"log://log","payload":{"level":")"), std::string::npos)
      << logged.out;
  EXPECT_EQ(logged.out.find("\u001b"), std::string::npos) << logged.out;

  auto quiet = run({"listen", "--until", "never", "--timeout", "0.3"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_TRUE(quiet.err.ends_with("quib: no never event within the time-out\n")) << quiet.err;
  EXPECT_EQ(run({"listen", "model_writes", "--timeout", "0.3"}).code, 0);
  auto elsewhere = run({"listen", "--window", "main_7"});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_EQ(elsewhere.err, "quib: window not found: main_7\n");
  EXPECT_EQ(stop_app(), 0);
}

// A WebSocket echo, followed with `quib listen` as the messages are recorded.
TEST_F(ProgramTest, AWebSocketEchoArrivesAsEvents) {
  http::test_support::Server server(echo);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(server.port()));
  pid_t listening = spawn({"listen", "model_writes"}, "listen");
  wait_for("listen.err", "listening");

  auto connected = run({"call", "cmd_ws_connect", R"({"requestId":"wr_echo"})"});
  ASSERT_EQ(connected.code, 0) << connected.err;
  const std::string connection = Json::parse(connected.out)["id"];
  auto sent = run({"call", "cmd_ws_send", Json{{"connectionId", connection}}.dump()});
  EXPECT_EQ(sent.code, 0) << sent.err;

  auto text_of = [](const Json& record) {
    std::string text;
    for (const auto& byte : record["message"]) text.push_back(static_cast<char>(byte.get<int>()));
    return text;
  };
  std::vector<std::pair<bool, std::string>> messages;
  for (int i = 0; i < 800 && messages.size() < 2; ++i) {
    messages.clear();
    for (const auto& record : written_records(read_file(dir_ / "listen.out"))) {
      if (record["model"] == "websocket_event" && record["connectionId"] == connection &&
          record["messageType"] == "text") {
        messages.emplace_back(record["isServer"], text_of(record));
      }
    }
    std::this_thread::sleep_for(25ms);
  }
  // The sent message is recorded once its write completes, so the echo may be recorded first.
  std::sort(messages.begin(), messages.end());
  const std::vector<std::pair<bool, std::string>> expected = {{false, "hello"}, {true, "echo: hello"}};
  EXPECT_EQ(messages, expected) << read_file(dir_ / "listen.out");

  ::kill(listening, SIGINT);
  auto stopped = finish(listening, "listen");
  EXPECT_EQ(stopped.code, -1) << "ended by its interrupt";
  EXPECT_EQ(run({"call", "cmd_ws_close", Json{{"connectionId", connection}}.dump()}).code, 0);
  EXPECT_EQ(stop_app(), 0);
}

}  // namespace
}  // namespace quib::app_client::program_test
