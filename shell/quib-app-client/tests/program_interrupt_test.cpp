// `quib call` of a command that sends, interrupted: what it started is cancelled (the server sees
// its connection close, the record closes), one line says so and the exit status is 130; and the
// warnings a command's own work raises (an environment that is not stored, a sync file that does
// not read or holds a misspelt member) reach the caller's standard error.
#include "program_test.hpp"
#include "quib/process/process.hpp"

#include <condition_variable>
#include <mutex>

namespace quib::app_client::program_test {
namespace {

using http::test_support::RawServer;

// A server that never answers: it tells when a request's head has come, and when the client let
// the connection go.
struct SilentAfterHead {
  std::promise<void> received;
  std::promise<void> closed;
  RawServer server{[this](RawServer::Connection& connection) {
    if (!connection.read_until("\r\n\r\n")) return;
    received.set_value();
    (void)connection.read_until("no more");
    closed.set_value();
  }};
};

// How many responses of `request_id` are stored, and how many of them are not closed.
std::string response_states(const fs::path& data_dir, const std::string& request_id) {
  auto db = database::Connection::open((data_dir / "db.sqlite").string());
  if (!db) return "no database";
  auto rows = db->prepare("SELECT count(*), sum(state <> 'closed') FROM http_responses WHERE request_id = '" +
                          request_id + "'");
  if (!rows || !rows->step().value_or(false)) return "not read";
  return std::string(rows->row().text(0)) + " stored, " + std::string(rows->row().text(1)) + " open";
}

TEST_F(ProgramTest, AnInterruptCancelsTheSendItStarted) {
  struct Row {
    const char* name;
    bool running_copy;
    bool stored;
    int signal;
  };
  for (const Row& row : {Row{"stored, running copy, Ctrl-C", true, true, SIGINT},
                         Row{"unsaved, running copy, SIGTERM", true, false, SIGTERM},
                         Row{"stored, in-process, closed terminal", false, true, SIGHUP}}) {
    SCOPED_TRACE(row.name);
    if (row.running_copy) {
      ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
    }
    SilentAfterHead slow;
    const std::string url = slow.server.url("/slow");
    ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_s","name":"S"}})"}).code, 0);
    const Json request = {{"model", "http_request"}, {"id", "rq_slow"}, {"workspaceId", "wk_s"}, {"url", url}};
    ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
    const Json payload = row.stored ? Json{{"requestId", "rq_slow"}}
                                    : Json{{"request", request}};
    pid_t sending = spawn({"call", row.stored ? "cmd_send_http_request" : "cmd_send_ephemeral_request",
                           payload.dump()},
                          "send");
    auto received = slow.received.get_future();
    ASSERT_EQ(received.wait_for(120s), std::future_status::ready);
    ::kill(sending, row.signal);
    auto ended = finish(sending, "send");
    EXPECT_EQ(ended.code, 130) << ended.err;
    EXPECT_EQ(ended.out, "");
    const std::string line = "quib: cancelling the send (Ctrl-C again ends at once)\n";
    EXPECT_TRUE(ended.err.ends_with(line)) << ended.err;
    EXPECT_EQ(occurrences(ended.err, "\n"), row.running_copy ? 1u : 2u) << ended.err;
    EXPECT_EQ(slow.closed.get_future().wait_for(120s), std::future_status::ready);
    if (row.running_copy) {
      EXPECT_EQ(stop_app(), 0);
    }
    if (row.stored) {
      EXPECT_TRUE(response_states(data_dir(), "rq_slow").ends_with(" stored, 0 open"));
    }
  }
}

// Many sends held by a server that never answers, counted: how many heads came, how many of their
// connections the client let go.
struct SilentCounted {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t received = 0;
  std::size_t closed = 0;
  RawServer server{[this](RawServer::Connection& connection) {
    if (!connection.read_until("\r\n\r\n")) return;
    bump(received);
    (void)connection.read_until("no more");
    bump(closed);
  }};
  void bump(std::size_t& count) {
    {
      const std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  bool reaches(const std::size_t& count, std::size_t wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 180s, [&] { return count >= wanted; });
  }
};

// The running copy's every session held by a send, and one more caller waiting for a session:
// each Ctrl-C cancels its own send at once, on its own connection (no session is free for one
// of its own), and the caller that was only waiting ends at once, having started nothing.
TEST_F(ProgramTest, EveryHeldSendIsCancelledByItsInterruptWhenNoSessionIsFree) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  SilentCounted slow;
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_h","name":"H"}})"}).code, 0);
  const Json request = {{"model", "http_request"}, {"id", "rq_held"}, {"workspaceId", "wk_h"},
                        {"url", slow.server.url("/held")}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
  const std::size_t sessions = shell::IpcLimits{}.max_sessions;
  std::vector<pid_t> held;
  for (std::size_t i = 0; i < sessions; ++i) {
    held.push_back(spawn({"call", "cmd_send_http_request", R"({"requestId":"rq_held"})"}, "held" + std::to_string(i)));
  }
  ASSERT_TRUE(slow.reaches(slow.received, sessions));
  const pid_t waiting = spawn({"call", "cmd_send_http_request", R"({"requestId":"rq_held"})"}, "waiting");
  // It says it waits once it was refused a session.
  for (int i = 0; i < 2400 && read_file(dir_ / "waiting.err").find("busy") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(read_file(dir_ / "waiting.err").find("busy"), std::string::npos);
  for (const pid_t each : held) ::kill(each, SIGINT);
  ::kill(waiting, SIGINT);
  EXPECT_TRUE(slow.reaches(slow.closed, sessions)) << slow.closed << " of " << sessions << " sends let go";
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto ended = finish(held[i], "held" + std::to_string(i));
    EXPECT_EQ(ended.code, 130) << ended.err;
  }
  int status = 0;
  ::waitpid(waiting, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(slow.received, sessions) << "the waiting caller sent nothing";
  EXPECT_TRUE(response_states(data_dir(), "rq_held").ends_with(" stored, 0 open")) << response_states(data_dir(), "rq_held");
  EXPECT_EQ(stop_app(), 0);
}

// A caller killed before its reply (SIGKILL, nothing of its own runs) has its send cancelled all
// the same: its session's end is its cancel.
TEST_F(ProgramTest, AKilledCallersSendIsCancelled) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  SilentAfterHead slow;
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_k","name":"K"}})"}).code, 0);
  const Json request = {{"model", "http_request"}, {"id", "rq_k"}, {"workspaceId", "wk_k"}, {"url", slow.server.url("/")}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);
  const pid_t sending = spawn({"call", "cmd_send_http_request", R"({"requestId":"rq_k"})"}, "send");
  auto received = slow.received.get_future();
  ASSERT_EQ(received.wait_for(120s), std::future_status::ready);
  ::kill(sending, SIGKILL);
  (void)finish(sending, "send");
  EXPECT_EQ(slow.closed.get_future().wait_for(120s), std::future_status::ready);
  EXPECT_EQ(stop_app(), 0);
  EXPECT_EQ(response_states(data_dir(), "rq_k"), "1 stored, 0 open");
}

// A `quib ws` or `quib grpc` killed while what it started runs on after its command's reply
// (SIGKILL: nothing of its own runs) has it ended all the same, as its Ctrl-C would: the server
// sees the connection or the stream end, and the record is closed.
TEST_F(ProgramTest, AKilledFollowersConnectionOrCallEnds) {
  std::promise<void> socket_ended;
  http::test_support::Server websocket([&](const http::test_support::Request&) {
    return http::test_support::websocket([&](http::test_support::WebSocketPeer& peer) {
      while (peer.read()) {
      }
      socket_ended.set_value();
    });
  });
  grpc::test_support::TestServer grpc_server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(websocket.port()));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_chat", grpc_server.port(), "Chat"));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::function<bool()> running;
    std::function<bool()> ended;
    std::string query;  // the request's connections, as `closed` reads them
    std::string request;
    std::string closed;
  };
  auto socket_gone = socket_ended.get_future();
  const Row rows[] = {
      {"quib ws", {"ws", "wr_echo"}, [&] { return !wait_for("killed.err", "(Ctrl-C closes)").empty(); },
       [&] { return socket_gone.wait_for(120s) == std::future_status::ready; },
       "SELECT state FROM websocket_connections WHERE request_id = ?", "wr_echo", "closed\n"},
      // A bidirectional call without an input stays open until it is cancelled.
      {"quib grpc", {"grpc", "gr_chat"}, [&] { return eventually([&] { return grpc_server.open_calls() == 1; }); },
       [&] { return eventually([&] { return grpc_server.open_calls() == 0; }); },
       "SELECT state || ' ' || status FROM grpc_connections WHERE request_id = ?", "gr_chat", "closed 1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t following = spawn(row.args, "killed");
    ASSERT_TRUE(row.running());
    ::kill(following, SIGKILL);
    (void)finish(following, "killed");
    EXPECT_TRUE(row.ended());
    EXPECT_TRUE(eventually([&] { return read_rows(data_dir(), row.query, row.request) == row.closed; }))
        << read_rows(data_dir(), row.query, row.request);
  }
  EXPECT_EQ(stop_app(), 0);
}

// A git exchange with a remote that never answers: the interrupt stops git in the copy too, so
// the remote sees its connection go.
TEST_F(ProgramTest, AnInterruptStopsTheGitExchangeItStarted) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  SilentAfterHead slow;
  const fs::path repo = dir_ / "repo";
  auto made = process::run_output(
      process::HiddenCommand{"sh", {"-c", "git init -q \"$0\" && git -C \"$0\" remote add origin \"$1\"",
                                    repo.string(), slow.server.url("/r.git")}, {}}, {});
  ASSERT_TRUE(made && made->exit_code == 0);
  const pid_t fetching = spawn({"call", "cmd_git_fetch_all", Json{{"dir", repo.string()}}.dump()}, "fetch");
  auto received = slow.received.get_future();
  ASSERT_EQ(received.wait_for(120s), std::future_status::ready);
  ::kill(fetching, SIGINT);
  auto ended = finish(fetching, "fetch");
  EXPECT_EQ(ended.code, 130) << ended.err;
  EXPECT_EQ(ended.err, "quib: cancelling the fetch (Ctrl-C again ends at once)\n");
  EXPECT_EQ(slow.closed.get_future().wait_for(120s), std::future_status::ready);
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(ProgramTest, WarningsOfACommandsOwnWorkReachTheCaller) {
  http::test_support::Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  ASSERT_EQ(run({"call", "models_upsert", R"({"model":{"model":"workspace","id":"wk_e","name":"E"}})"}).code, 0);
  const Json request = {{"model", "http_request"}, {"id", "rq_e"}, {"workspaceId", "wk_e"}, {"url", server.url("/")}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", request}}.dump()}).code, 0);

  auto sent = run({"call", "cmd_send_http_request", R"({"requestId":"rq_e","environmentId":"ev_devv"})"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err,
            "quib: warning: environment ev_devv not found: sent without it, with the base and folder environments "
            "only\n");
  auto rendered = run({"call", "cmd_render_template",
                       R"({"template":"x","workspaceId":"wk_e","environmentId":"ev_devv"})"});
  EXPECT_EQ(rendered.code, 0) << rendered.err;
  EXPECT_EQ(rendered.err, "quib: warning: environment ev_devv not found: rendered without it, with the base "
                          "environment only\n");

  const fs::path dir = dir_ / "mirror";
  fs::create_directories(dir);
  std::ofstream(dir / "quib.rq_bad.yaml") << "type: http_request\nmodel: http_request\nid: rq_bad\nurl: [unclosed\n";
  std::ofstream(dir / "quib.rq_methd.yaml")
      << "type: http_request\nmodel: http_request\nid: rq_methd\nworkspaceId: wk_e\nmethd: POST\n";
  auto calculated = run({"call", "cmd_sync_calculate", Json{{"workspaceId", "wk_e"}, {"syncDir", dir}}.dump()});
  EXPECT_EQ(calculated.code, 0) << calculated.err;
  EXPECT_NE(calculated.err.find("quib: warning: Skipping invalid sync file " + (dir / "quib.rq_bad.yaml").string() +
                                ": Yaml error: "),
            std::string::npos)
      << calculated.err;
  EXPECT_NE(calculated.err.find("quib: warning: " + (dir / "quib.rq_methd.yaml").string() +
                                ": unknown member `methd` of http_request; did you mean `method`?\n"),
            std::string::npos)
      << calculated.err;
  EXPECT_EQ(occurrences(calculated.err, "\n"), 2u) << calculated.err;
  EXPECT_EQ(stop_app(), 0);
}

}  // namespace
}  // namespace quib::app_client::program_test
