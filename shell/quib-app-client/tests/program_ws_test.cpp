// `quib ws`: a stored WebSocket request connected from the command line, the server's messages
// printed as text until the connection or its record ends.
#include <csignal>
#include <cstring>
#include <future>
#include <latch>

#include "program_test.hpp"
#include "support/gate.hpp"

namespace quib::app_client::program_test {
namespace {

// `quib ws` in websocat's habit: the server's text messages printed as text, one a line, until
// the connection closes.
TEST_F(ProgramTest, AWebSocketEchoPrintsAsText) {
  http::test_support::Server server(echo);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(server.port()));
  const auto [following, said, connection] = follow_echo();
  ASSERT_FALSE(connection.empty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run({"call", "cmd_ws_send", Json{{"connectionId", connection}}.dump()}).code, 0);
  }
  wait_for("ws.out", "echo: hello\necho: hello\n");
  // Ctrl-C closes the connection, and the program ends with it.
  ::kill(following, SIGINT);
  auto ended = finish(following, "ws");
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.out, "echo: hello\necho: hello\n");
  EXPECT_EQ(stop_app(), 0);
}

// SIGTERM and a closed terminal close the connection as Ctrl-C does: one left behind would stay
// open in the running copy, unseen.
TEST_F(ProgramTest, AWebSocketFollowerEndedAnotherWayClosesItsConnection) {
  http::test_support::Server server(echo);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(server.port()));
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const auto [following, said, connection] = follow_echo();
    ASSERT_FALSE(connection.empty());
    ::kill(following, signal);
    auto ended = finish(following, "ws");
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(ended.err, said + "quib: closing the connection (Ctrl-C again ends at once)\n");
  }
  EXPECT_EQ(stop_app(), 0);
}

// A connection the server drops without a close frame is recorded as closed with what ended it;
// `quib ws` says so from the record, and fails.
TEST_F(ProgramTest, AWebSocketDroppedWithoutACloseFrameSaysSo) {
  // The drop waits for the send's answer: one that came first would end the send, which had
  // gone out, with "Operation canceled".
  http::test_support::Gate answered{false};
  http::test_support::Server server([&](const http::test_support::Request&) {
    return http::test_support::websocket([&](http::test_support::WebSocketPeer& peer) {
      if (!peer.read()) return;
      answered.pass();
      peer.drop();
    });
  });
  // After the server: a test that ends early opens the gate before the server joins the peer.
  const http::test_support::OpensAtEnd opens(answered);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(server.port()));
  const auto [following, said, connection] = follow_echo();
  ASSERT_FALSE(connection.empty());
  const auto sent = run({"call", "cmd_ws_send", Json{{"connectionId", connection}}.dump()});
  EXPECT_EQ(sent.code, 0) << sent.err;
  answered.open();
  auto ended = finish(following, "ws");
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(ended.err, said + "quib: the connection ended: Connection reset without closing handshake\n");
  EXPECT_EQ(stop_app(), 0);
}

// `quib ws` ends when its connection's record is deleted while the connection stays open: no close
// would ever be written.
TEST_F(ProgramTest, AWebSocketFollowerEndsWhenItsRecordIsDeleted) {
  http::test_support::Server server(echo);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(server.port()));
  const auto [following, said, connection] = follow_echo();
  ASSERT_FALSE(connection.empty());
  const Json record = {{"model", "websocket_connection"}, {"id", connection}, {"workspaceId", "wk_w"},
                       {"requestId", "wr_echo"}, {"state", "connected"}};
  auto removed = run({"call", "models_delete", Json{{"model", record}}.dump()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  auto deleted = finish(following, "ws");
  EXPECT_EQ(deleted.code, 1);
  EXPECT_EQ(deleted.err, said + "quib: the record of connection " + connection + " was deleted\n");
  EXPECT_EQ(stop_app(), 0);
}

// A second Ctrl-C ends `quib ws` at once when the first one's close does not get through (here the
// running copy is stopped); and "connected as" comes only once a connection is open.
TEST_F(ProgramTest, AWebSocketFollowerEndsOnASecondInterruptAndNamesOnlyOpenConnections) {
  http::test_support::Server server(echo);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(server.port()));
  pid_t following = spawn({"ws", "wr_echo"}, "ws");
  wait_for("ws.err", "(Ctrl-C closes)\n");
  ::kill(running_, SIGSTOP);
  // The close goes on the follower's own connection at once: the copy must be stopped by then.
  EXPECT_TRUE(eventually([&] { return all_stopped(running_); }));
  ::kill(following, SIGINT);
  const bool told = wait_for("ws.err", "Ctrl-C again ends at once").find("again") != std::string::npos;
  if (told) ::kill(following, SIGINT);
  if (!told) ::kill(following, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(following, &status, 0), following);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  ::kill(running_, SIGCONT);

  // A server that is not there: the error alone, no connection to speak of.
  const http::test_support::RefusingPort nothing;
  const std::uint16_t port = nothing.port();
  const Json refused = {{"model", "websocket_request"}, {"id", "wr_refused"}, {"workspaceId", "wk_w"},
                        {"url", "ws://127.0.0.1:" + std::to_string(port) + "/"}};
  ASSERT_EQ(run({"call", "models_upsert", Json{{"model", refused}}.dump()}).code, 0);
  auto failed = run({"ws", "wr_refused"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err.find("connected as"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("refused"), std::string::npos) << failed.err;
  EXPECT_EQ(stop_app(), 0);
}


// An echo server that holds each handshake until released: `arrived` once `count` have come.
// Whatever fails, it is released before it goes.
struct HeldHandshakes {
  explicit HeldHandshakes(std::ptrdiff_t count) : arrived(count) {}
  ~HeldHandshakes() { release(); }
  HeldHandshakes(const HeldHandshakes&) = delete;
  HeldHandshakes& operator=(const HeldHandshakes&) = delete;
  void release() {
    if (released) return;
    released = true;
    opened.set_value();
  }

  std::latch arrived;
  std::promise<void> opened;
  const std::shared_future<void> go = opened.get_future().share();
  bool released = false;
  // Last: it goes first, its peers released by then.
  http::test_support::Server server{[this](const http::test_support::Request& request) {
    arrived.count_down();
    go.wait();
    return echo(request);
  }};
};

// Ctrl-C while the handshake waits on a server that has not answered: the connection is closed
// at once, not once the server answers or the handshake's limit passes.
TEST_F(ProgramTest, AWebSocketInterruptedInItsHandshakeClosesAtOnce) {
  HeldHandshakes late(1);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(late.server.port()));
  const pid_t following = spawn({"ws", "wr_echo"}, "ws");
  late.arrived.wait();
  const auto start = std::chrono::steady_clock::now();
  ::kill(following, SIGINT);
  auto ended = finish(following, "ws");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err, "quib: closing the connection (Ctrl-C again ends at once)\n");
  EXPECT_EQ(stop_app(), 0);
}

// Two `quib ws` of one request, both in their handshake with a server that holds it: a Ctrl-C
// in one ends it at once, its own connection closed as one closed in its handshake is, whichever
// of the two records the copy wrote first; the other's connection opens once the server answers,
// and stays open.
TEST_F(ProgramTest, AnInterruptClosesItsOwnConnectionOfSeveral) {
  HeldHandshakes late(2);
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_request(late.server.port()));
  const pid_t kept = spawn({"ws", "wr_echo"}, "kept");
  const pid_t interrupted = spawn({"ws", "wr_echo"}, "interrupted");
  late.arrived.wait();
  ASSERT_TRUE(takes_signal(interrupted, SIGINT));
  ::kill(interrupted, SIGINT);
  auto ended = finish(interrupted, "interrupted");
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err, "quib: closing the connection (Ctrl-C again ends at once)\n");
  const std::string states = "SELECT state || ' ' || ifnull(error, '') FROM websocket_connections WHERE request_id = ?";
  EXPECT_EQ(read_rows(data_dir(), states, "wr_echo"),
            "closed The WebSocket connection was closed before its handshake completed\ninitialized \n");

  late.release();
  const std::string connection = connected_follower(kept, "kept").connection;
  ASSERT_FALSE(connection.empty());
  EXPECT_EQ(run({"call", "cmd_ws_send", Json{{"connectionId", connection}}.dump()}).code, 0);
  wait_for("kept.out", "echo: hello\n");
  ::kill(kept, SIGINT);
  auto closed = finish(kept, "kept");
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_EQ(closed.out, "echo: hello\n");
  EXPECT_EQ(stop_app(), 0);
}

}  // namespace
}  // namespace quib::app_client::program_test
