// `quib grpc` and `quib stream`: a stored gRPC request called from the command line, its messages
// printed and its status the exit status, an input's lines the messages of a client stream.
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "program_test.hpp"

namespace quib::app_client::program_test {
namespace {

// A client-streaming gRPC call driven by `quib` alone: cmd_grpc_go, three messages from standard
// input and the commit at its end (`quib stream`), the reply and the closed record followed by
// `quib listen`; then a bidirectional call fed and cancelled with `quib emit`.
TEST_F(ProgramTest, AGrpcClientStreamRunsFromTheCommandLine) {
  grpc::test_support::TestServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  for (const char* method : {"Gather", "Chat"}) {
    ASSERT_NO_FATAL_FAILURE(store_echo_call(std::string("gr_") + method, server.port(), method));
  }
  pid_t listening = spawn({"listen", "model_writes"}, "listen");
  wait_for("listen.err", "listening");

  auto go = run({"call", "cmd_grpc_go", R"({"requestId":"gr_Gather","protoFiles":[]})"});
  ASSERT_EQ(go.code, 0) << go.err;
  const std::string id = Json::parse(go.out).get<std::string>();
  std::ofstream(dir_ / "messages.txt") << "{\"text\": \"a\"}\n\n{\"text\": \"${[ 'b' ]}\"}\r\n{\"text\": \"c\"}";
  auto streamed = run({"stream", id}, reading(dir_ / "messages.txt"));
  EXPECT_EQ(streamed.code, 0) << streamed.err;
  EXPECT_EQ(streamed.out, "");
  EXPECT_EQ(streamed.err, "quib: 3 of the 3 lines read went\n");

  wait_for("listen.out", R"("model":"grpc_connection")");
  auto closed_record = [&](const std::string& connection) -> std::optional<Json> {
    for (int i = 0; i < 800; ++i) {
      for (const auto& record : written_records(read_file(dir_ / "listen.out"))) {
        if (record["model"] == "grpc_connection" && record["id"] == connection && record["state"] == "closed") {
          return record;
        }
      }
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  };
  auto gathered = closed_record(id);
  ASSERT_TRUE(gathered) << read_file(dir_ / "listen.out");
  EXPECT_EQ((*gathered)["status"], 0);
  std::vector<std::pair<std::string, std::string>> exchange;
  for (const auto& record : written_records(read_file(dir_ / "listen.out"))) {
    if (record["model"] != "grpc_event" || record["connectionId"] != id) continue;
    if (record["eventType"] == "client_message" || record["eventType"] == "server_message") {
      exchange.emplace_back(record["eventType"], Json::parse(record["content"].get<std::string>())["text"]);
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"client_message", "a"}, {"client_message", "b"}, {"client_message", "c"}, {"server_message", "abc"}};
  EXPECT_EQ(exchange, expected) << read_file(dir_ / "listen.out");

  // A bidirectional call: a message, then a Cancel, each one `quib emit`.
  go = run({"call", "cmd_grpc_go", R"({"requestId":"gr_Chat","protoFiles":[]})"});
  ASSERT_EQ(go.code, 0) << go.err;
  const std::string chat = Json::parse(go.out).get<std::string>();
  EXPECT_EQ(run({"emit", "grpc_client_msg_" + chat, R"({"Message":"{\"text\": \"one\"}"})"}).code, 0);
  wait_for("listen.out", R"(\"text\": \"one\",\n)");  // the server's answer
  EXPECT_EQ(run({"emit", "grpc_client_msg_" + chat, "\"Cancel\""}).code, 0);
  auto cancelled = closed_record(chat);
  ASSERT_TRUE(cancelled) << read_file(dir_ / "listen.out");
  EXPECT_EQ((*cancelled)["status"], 1);

  // A line that cannot go is said, and fails the exit: no such call, or a call that has ended.
  struct Gone {
    std::vector<std::string> args;
    std::string said;
  };
  const Gone gone[] = {
      {{"stream", "gc_nosuch"}, "quib: no gRPC call gc_nosuch is known to the running copy"},
      {{"stream", id}, "quib: the gRPC call " + id + " has ended: no line went\n"},
      {{"emit", "grpc_client_msg_" + chat, R"({"Message":"{\"text\": \"two\"}"})"},
       "quib: the gRPC call " + chat + " has ended: the event did not go\n"},
  };
  for (const auto& [args, said] : gone) {
    SCOPED_TRACE(args.back());
    auto refused = run(args, reading(dir_ / "messages.txt"));
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with(said)) << refused.err;
  }

  // A reflection without `protoFiles` is told the member that asks the server, which works as written.
  auto unlisted = run({"call", "cmd_grpc_reflect", R"({"requestId":"gr_Chat"})"});
  EXPECT_EQ(unlisted.code, 2);
  const auto tick = unlisted.err.find("`\"protoFiles\"");
  ASSERT_NE(tick, std::string::npos) << unlisted.err;
  const std::string member = unlisted.err.substr(tick + 1, unlisted.err.find('`', tick + 1) - tick - 1);
  Json asked = Json::parse("{" + member + "}");
  asked["requestId"] = "gr_Chat";
  auto reflected = run({"call", "cmd_grpc_reflect", asked.dump()});
  EXPECT_EQ(reflected.code, 0) << reflected.err;
  EXPECT_NE(reflected.out.find("quib.test.Echo"), std::string::npos) << reflected.out;

  ::kill(listening, SIGINT);
  finish(listening, "listen");
  EXPECT_EQ(stop_app(), 0);
}

// `quib grpc` in grpcurl's habit: each server message a line of JSON as it arrives, the call's
// status as the exit status (its name and message on standard error when not OK); an input's
// lines are the messages of a client stream.
TEST_F(ProgramTest, AGrpcCallPrintsItsMessagesAndExitsWithItsStatus) {
  grpc::test_support::TestServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_say", server.port(), "Say", R"({"text": "hi"})"));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_count", server.port(), "Count", R"({"text": "n", "big": 3})"));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_fail", server.port(), "Say", R"({"text": "fail"})"));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_gather", server.port(), "Gather"));

  auto said = run({"grpc", "gr_say"});
  EXPECT_EQ(said.code, 0) << said.err;
  EXPECT_EQ(said.out, "{\"text\":\"hi\",\"big\":0,\"extra\":{},\"ratio\":0.0}\n");
  auto counted = run({"grpc", "gr_count"});
  EXPECT_EQ(counted.code, 0) << counted.err;
  std::string count;
  for (int i = 0; i < 3; ++i) count += "{\"text\":\"n\",\"big\":" + std::to_string(i) + ",\"extra\":{},\"ratio\":0.0}\n";
  EXPECT_EQ(counted.out, count);
  auto failing = run({"grpc", "gr_fail"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(failing.err, "quib: NotFound (5): no such echo\n");
  std::ofstream(dir_ / "messages.txt") << "{\"text\": \"a\"}\n{\"text\": \"b\"}\n";
  auto gathered = run({"grpc", "gr_gather", "@" + (dir_ / "messages.txt").string()});
  EXPECT_EQ(gathered.code, 0) << gathered.err;
  EXPECT_EQ(gathered.out, "{\"text\":\"ab\",\"big\":0,\"ratio\":0.0}\n");

  // A server without reflection: the error says that the service's files can be given.
  grpc::test_support::TestServer bare({"--reflection", "none"});
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_bare", bare.port(), "Say"));
  auto reflected = run({"call", "cmd_grpc_reflect", R"({"requestId":"gr_bare","protoFiles":[]})"});
  EXPECT_EQ(reflected.code, 1);
  EXPECT_NE(reflected.err.find("\nquib: the server may not offer reflection: give the service's files instead"),
            std::string::npos) << reflected.err;
  EXPECT_EQ(stop_app(), 0);
}

// The failures of `quib grpc` say what to do: give the service's files to a server without
// reflection (once, from the call and from cmd_grpc_reflect alike), or pick one of the methods the
// server has when the request's method is not one of them.
TEST_F(ProgramTest, AGrpcCallThatCannotFindItsMethodSaysWhatToDo) {
  grpc::test_support::TestServer server;
  grpc::test_support::TestServer bare({"--reflection", "none"});
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_bare", bare.port(), "Say", R"({"text": "hi"})"));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_typo", server.port(), "Sya", R"({"text": "hi"})"));
  const std::string hint = "quib: the server may not offer reflection: give the service's files instead";

  auto unreflected = run({"grpc", "gr_bare"});
  EXPECT_EQ(unreflected.code, 1);
  EXPECT_EQ(occurrences(unreflected.err, hint), 1u) << unreflected.err;
  // Every line the front door's own, and no status where there was none.
  EXPECT_TRUE(unreflected.err.starts_with("quib: GRPC error: ")) << unreflected.err;
  EXPECT_EQ(unreflected.err.find("status -1"), std::string::npos) << unreflected.err;
  auto reflected = run({"call", "cmd_grpc_reflect", R"({"requestId":"gr_bare","protoFiles":[]})"});
  EXPECT_EQ(reflected.code, 1);
  EXPECT_EQ(occurrences(reflected.err, hint), 1u) << reflected.err;
  // The service's files make the same call work.
  auto given = run({"grpc", "--proto", std::string(QUIB_GRPC_TEST_PROTO_DIR) + "/grpctest/echo.proto", "gr_bare"});
  EXPECT_EQ(given.code, 0) << given.err;

  auto mistyped = run({"grpc", "gr_typo"});
  EXPECT_EQ(mistyped.code, 1);
  EXPECT_TRUE(mistyped.err.starts_with("quib: GRPC error: Failed to find method")) << mistyped.err;
  EXPECT_NE(mistyped.err.find("\nquib: the server's methods: quib.test.Echo/Say, quib.test.Echo/Count, "
                              "quib.test.Echo/Gather, quib.test.Echo/Chat"),
            std::string::npos) << mistyped.err;
  EXPECT_EQ(stop_app(), 0);
}

// An input line that is not JSON is named on standard error, and the exit status says so once
// the call is over; the call goes on with the other lines, from `quib grpc` and `quib stream` alike.
TEST_F(ProgramTest, AnInputLineThatIsNotJsonIsNamedAndFailsTheExit) {
  grpc::test_support::TestServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_gather", server.port(), "Gather"));
  std::ofstream(dir_ / "messages.txt") << "{\"text\": \"a\"}\n{\"text\": b}\n\n{\"text\": \"c\"}\n";
  const std::string said = "quib: line 2 of the input is not JSON: ";

  auto gathered = run({"grpc", "gr_gather", "@" + (dir_ / "messages.txt").string()});
  EXPECT_EQ(gathered.code, 1);
  EXPECT_EQ(gathered.out, "{\"text\":\"ac\",\"big\":0,\"ratio\":0.0}\n");
  EXPECT_TRUE(gathered.err.starts_with(said)) << gathered.err;
  EXPECT_EQ(occurrences(gathered.err, "\n"), 1u) << gathered.err;

  auto go = run({"call", "cmd_grpc_go", R"({"requestId":"gr_gather","protoFiles":[]})"});
  ASSERT_EQ(go.code, 0) << go.err;
  auto streamed = run({"stream", Json::parse(go.out).get<std::string>()}, reading(dir_ / "messages.txt"));
  EXPECT_EQ(streamed.code, 1);
  EXPECT_EQ(streamed.err, gathered.err + "quib: 2 of the 3 lines read went\n");
  EXPECT_EQ(stop_app(), 0);
}

// A call whose client sends one message (unary, server streaming) sends its request's stored
// one: an input given to it is a usage error that says so, and nothing is sent or written. The
// request is read by its id: no row changes, not even the environment, jar and meta a listing
// would make in a workspace nobody has listed.
TEST_F(ProgramTest, AOneMessageGrpcCallRefusesAnInput) {
  grpc::test_support::TestServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_say", server.port(), "Say", R"({"text": "stored"})"));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_count", server.port(), "Count", R"({"text": "stored"})"));
  ASSERT_NO_FATAL_FAILURE(settle_start_up());
  const auto before = every_row(data_dir());

  std::ofstream(dir_ / "one.txt") << "{\"text\": \"given\"}\n";
  for (const auto& [id, method] : {std::pair{"gr_say", "Say"}, std::pair{"gr_count", "Count"}}) {
    SCOPED_TRACE(id);
    auto given = run({"grpc", id, "@" + (dir_ / "one.txt").string()});
    EXPECT_EQ(given.code, 2);
    EXPECT_EQ(given.out, "");
    EXPECT_EQ(given.err, std::string("quib: quib.test.Echo/") + method +
                             " takes one message, the request's stored one, and no input: store the message in the "
                             "request (models_upsert) and call it without - or @FILE\n");
  }
  EXPECT_EQ(changed_rows(before, every_row(data_dir())), "");  // no call was made, nothing written
  auto said = run({"grpc", "gr_say"});
  EXPECT_EQ(said.code, 0) << said.err;
  EXPECT_EQ(said.out, "{\"text\":\"stored\",\"big\":0,\"extra\":{},\"ratio\":0.0}\n");
  EXPECT_EQ(stop_app(), 0);
}

// A followed gRPC call ends when its connection's record is deleted: no write would close it.
TEST_F(ProgramTest, AFollowedGrpcCallEndsWhenItsRecordIsDeleted) {
  grpc::test_support::TestServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_chat", server.port(), "Chat"));
  pid_t listening = spawn({"listen", "model_writes"}, "listen");
  wait_for("listen.err", "listening");
  // A bidirectional call without an input stays open until it is cancelled.
  pid_t following = spawn({"grpc", "gr_chat"}, "grpc");
  wait_for("listen.out", R"("eventType":"connection_start")");
  EXPECT_EQ(run({"call", "cmd_delete_all_grpc_connections", R"({"requestId":"gr_chat"})"}).code, 0);
  auto ended = finish(following, "grpc");
  EXPECT_EQ(ended.code, 1);
  EXPECT_TRUE(ended.err.starts_with("quib: the record of connection gc_")) << ended.err;
  EXPECT_TRUE(ended.err.ends_with(" was deleted\n")) << ended.err;
  ::kill(listening, SIGINT);
  finish(listening, "listen");
  EXPECT_EQ(stop_app(), 0);
}

// How many calls of `request_id` the copy on `data_dir` recorded, and how many of them closed
// as cancelled; {-1, -1} when they cannot be read.
std::pair<std::int64_t, std::int64_t> cancelled_calls(const std::filesystem::path& data_dir,
                                                      const std::string& request_id) {
  auto db = database::Connection::open((data_dir / "db.sqlite").string());
  if (!db) return {-1, -1};
  auto calls = db->prepare("SELECT count(*), ifnull(sum(state = 'closed' AND status = 1), 0) FROM grpc_connections "
                           "WHERE request_id = ?");
  if (!calls || !calls->bind(1, database::Value(request_id)) || !calls->step().value_or(false)) return {-1, -1};
  return {calls->row().int64(0), calls->row().int64(1)};
}

// What the copy on `data_dir` stored of the calls of `request_id`, once closed: its client
// messages' texts in order, its error events' texts, its server message, its status and its
// end's (the connection_end event's).
struct StoredCall {
  bool closed = false;
  std::int64_t status = -1;
  std::int64_t end_status = -1;
  std::vector<std::string> sent;
  std::vector<std::string> errors;
  std::string reply;
};
StoredCall stored_call(const std::filesystem::path& data_dir, const std::string& request_id) {
  StoredCall call;
  auto db = database::Connection::open((data_dir / "db.sqlite").string());
  if (!db) return call;
  auto connection = db->prepare("SELECT state = 'closed', status FROM grpc_connections WHERE request_id = ?");
  if (!connection || !connection->bind(1, database::Value(request_id)) || !connection->step().value_or(false)) {
    return call;
  }
  call.closed = connection->row().int64(0) != 0;
  call.status = connection->row().int64(1);
  auto events = db->prepare(
      "SELECT event_type, content, coalesce(status, -1) FROM grpc_events WHERE request_id = ? ORDER BY created_at, rowid");
  if (!events || !events->bind(1, database::Value(request_id))) return call;
  while (events->step().value_or(false)) {
    const std::string type(events->row().text(0));
    std::string content(events->row().text(1));
    // Stored as its JSON string.
    if (type == R"("client_message")") call.sent.push_back(Json::parse(content).value("text", ""));
    if (type == R"("error")") call.errors.push_back(std::move(content));
    if (type == R"("server_message")") call.reply = Json::parse(content).value("text", "");
    if (type == R"("connection_end")") call.end_status = events->row().int64(2);
  }
  return call;
}

// Lines in, messages out, at the front door: every line of a client stream goes, in order, a
// line at a time as the call has room (none dropped however many come at once); a line that is
// not the method's message is said with its number and its field, and fails the exit while the
// others go; a call that ends before its input says how many lines went, and exactly those are
// recorded as sent. A call whose server is not there fails Unavailable (14), said and recorded
// with that status whatever its kind.
TEST_F(ProgramTest, EachLineOfAClientStreamGoesOrIsSaid) {
  grpc::test_support::TestServer server;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  const std::string misfits = "{\"text\": \"a\"}\n{\"txt\": \"one\"}\n{\"text\": \"b\", \"colour\": \"red\"}\n{\"text\": \"c\"}\n";
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "{\"text\": \"a\"}\n";
  std::string cut = "{\"text\": \"a\"}\n{\"text\": \"b\", \"tags\": [\"early\"]}\n";
  for (int i = 0; i < 2000; ++i) cut += "{\"text\": \"x\"}\n";
  constexpr std::size_t kAny = ~std::size_t{0};
  struct Row {
    std::string name;
    std::string form;  // "grpc @FILE", "grpc -" or "stream"
    std::string input;
    int code;
    std::string reply;                // what the server gathered
    std::vector<std::string> said;    // on standard error, in order
    std::size_t errors;               // error events stored (a cut call's depend on what was in flight)
    std::string method = "Gather";
    std::int64_t status = 0;  // the record's and its end's; not 0: to a port nobody listens on
  };
  const Row rows[] = {
      {"thousand", "grpc @FILE", thousand, 0, std::string(1000, 'a'), {}, 0},
      {"misfits", "grpc -", misfits, 1, "ac",
       {"quib: line 2 of the input was not sent: ", "`txt`", "\nquib: line 3 of the input was not sent: ", "`colour`"}, 2},
      {"streamed", "stream", misfits, 1, "ac",
       {"quib: line 2 of the input was not sent: ", "`txt`", "\nquib: line 3 of the input was not sent: ", "`colour`",
        "\nquib: 2 of the 4 lines read went\n"},
       2},
      {"cut", "grpc @FILE", cut, 1, "ab", {"quib: the gRPC call gc_", " ended before its input did: "}, kAny},
      {"nobody_unary", "grpc", "", 1, "", {"quib: Unavailable (14): "}, 0, "Say", 14},
      {"nobody_server", "grpc", "", 1, "", {"quib: Unavailable (14): "}, 0, "Count", 14},
      {"nobody_client", "grpc @FILE", misfits, 1, "", {" ended before its input did: ", "\nquib: failed to connect"},
       kAny, "Gather", 14},
  };
  const std::string echo_proto = std::string(QUIB_GRPC_TEST_PROTO_DIR) + "/grpctest/echo.proto";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string request = "gr_" + row.name;
    const bool nobody = row.status != 0;
    ASSERT_NO_FATAL_FAILURE(store_echo_call(request, nobody ? 1 : server.port(), row.method));
    // Nobody to ask for the service's files: they are given.
    std::vector<std::string> grpc_args{"grpc"};
    if (nobody) grpc_args.insert(grpc_args.end(), {"--proto", echo_proto});
    grpc_args.push_back(request);
    const fs::path input = dir_ / (row.name + ".txt");
    std::ofstream(input) << row.input;
    Result result;
    if (row.form == "stream") {
      auto go = run({"call", "cmd_grpc_go", Json{{"requestId", request}, {"protoFiles", Json::array()}}.dump()});
      ASSERT_EQ(go.code, 0) << go.err;
      result = run({"stream", Json::parse(go.out).get<std::string>(), "-"}, reading(input));
    } else if (row.form == "grpc -") {
      grpc_args.emplace_back("-");
      result = run(grpc_args, reading(input));
    } else if (row.form == "grpc @FILE") {
      grpc_args.push_back("@" + input.string());
      result = run(grpc_args);
    } else {
      result = run(grpc_args);
    }
    EXPECT_EQ(result.code, row.code) << result.err;
    std::size_t at = 0;
    for (const auto& part : row.said) {
      const std::size_t found = result.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "no " << part << " in " << result.err;
      at = found == std::string::npos ? at : found + part.size();
    }
    StoredCall stored;
    EXPECT_TRUE(eventually([&] { return (stored = stored_call(data_dir(), request)).closed; }));
    EXPECT_EQ(stored.status, row.status);
    EXPECT_EQ(stored.end_status, row.status);
    EXPECT_EQ(stored.reply, row.reply);
    if (nobody) {
      EXPECT_EQ(result.out, "");
    } else if (row.form != "stream") {
      EXPECT_EQ(result.out, "{\"text\":\"" + row.reply + "\",\"big\":0,\"ratio\":0.0}\n");
    }
    if (row.errors != kAny) {
      EXPECT_EQ(stored.errors.size(), row.errors);
    }
    if (row.name == "cut") {
      // The lines said to have gone are the ones recorded as sent, the server's two first.
      const std::size_t end = result.err.find(" of the ");
      ASSERT_NE(end, std::string::npos) << result.err;
      const std::size_t start = result.err.rfind(' ', end - 1) + 1;
      const std::size_t went = std::stoul(result.err.substr(start, end - start));
      EXPECT_EQ(stored.sent.size(), went);
      EXPECT_LT(went, 2002u);
      ASSERT_GE(stored.sent.size(), 2u);
      EXPECT_EQ(stored.sent[0] + stored.sent[1], "ab");
    } else {
      std::string texts;
      for (const auto& text : stored.sent) texts += text;
      EXPECT_EQ(texts, row.reply) << "every line that went recorded as sent, in order";
    }
  }
  EXPECT_EQ(stop_app(), 0);
}

// `quib grpc` ended by Ctrl-C, SIGTERM or a closed terminal cancels its call, as `quib call` does:
// a call left behind would go on in the copy for as long as its server kept it open. So does a
// Ctrl-C while the call starts, its server asked for its services by reflection and never
// answering: `quib grpc` ends at once rather than at the reflection's deadline, and no call
// starts in the copy behind it; and a Ctrl-C while its input is read (exit 130, as `quib stream`).
TEST_F(ProgramTest, AGrpcCallIsCancelledHoweverItsCommandIsEnded) {
  grpc::test_support::TestServer server;
  const http::test_support::SilentListener silent;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_chat", server.port(), "Chat"));
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_silent", silent.port(), "Say"));
  const auto cancelled_by = [&](const std::string& request, int signal, const std::function<bool()>& started) {
    SCOPED_TRACE(request + ", " + ::strsignal(signal));
    const pid_t following = spawn({"grpc", request}, "grpc");
    ASSERT_TRUE(started());
    ASSERT_TRUE(takes_signal(following, signal));
    ::kill(following, signal);
    auto ended = finish(following, "grpc");
    EXPECT_EQ(ended.code, 1) << ended.err;
    EXPECT_EQ(ended.err, "quib: cancelling the call (Ctrl-C again ends at once)\nquib: gRPC status 1 CANCELLED\n");
  };
  // A bidirectional call without an input stays open until it is cancelled.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) cancelled_by("gr_chat", signal, [] { return true; });
  cancelled_by("gr_silent", SIGINT, [&] { return silent.wait_for_connection(); });
  // While it sends its input, waiting on a line that does not come.
  {
    int input[2] = {-1, -1};
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t streaming = spawn({"grpc", "gr_chat", "-"}, "grpc", reading("/dev/fd/" + std::to_string(input[0])));
    ASSERT_EQ(::write(input[1], "{\"text\": \"one\"}\n", 16), 16);
    // The type is stored as its JSON text.
    const std::string sent = R"(SELECT count(*) FROM grpc_events WHERE event_type = '"client_message"' AND request_id = ?)";
    ASSERT_TRUE(eventually([&] { return read_rows(data_dir(), sent, "gr_chat") == "1\n"; })) << read_file(dir_ / "grpc.err");
    ::kill(streaming, SIGINT);
    auto ended = finish(streaming, "grpc");
    ::close(input[0]);
    ::close(input[1]);
    EXPECT_EQ(ended.code, 130) << ended.err;
    EXPECT_EQ(ended.err, "quib: cancelling the call (Ctrl-C again ends at once)\n");
  }
  // `quib call` of the reflection alone, too.
  const pid_t reflecting = spawn({"call", "cmd_grpc_reflect", R"({"requestId":"gr_silent","protoFiles":[]})"}, "reflect");
  ASSERT_TRUE(silent.wait_for_connection());
  ASSERT_TRUE(takes_signal(reflecting, SIGINT));
  ::kill(reflecting, SIGINT);
  auto reflected = finish(reflecting, "reflect");
  EXPECT_EQ(reflected.code, 130) << reflected.err;
  EXPECT_EQ(reflected.err, "quib: cancelling the reflection (Ctrl-C again ends at once)\n");
  EXPECT_TRUE(eventually([&] { return cancelled_calls(data_dir(), "gr_chat") == std::pair<std::int64_t, std::int64_t>{4, 4}; }))
      << cancelled_calls(data_dir(), "gr_chat").second;
  EXPECT_EQ(cancelled_calls(data_dir(), "gr_silent"), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(stop_app(), 0);
}

// The copy's end cancels the calls still running: a reflection that its server never answers
// holds the end up for none of its 30 s.
TEST_F(ProgramTest, TheCopysEndCancelsACallWaitingOnItsServer) {
  const http::test_support::SilentListener silent;
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  ASSERT_NO_FATAL_FAILURE(store_echo_call("gr_silent", silent.port(), "Say"));
  const pid_t reflecting = spawn({"call", "cmd_grpc_reflect", R"({"requestId":"gr_silent","protoFiles":[]})"}, "reflect");
  ASSERT_TRUE(silent.wait_for_connection());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_app(), 0) << read_file(data_dir() / "logs" / "Quib.log");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  (void)finish(reflecting, "reflect");
}

// A call that ends at once: its records reach `quib grpc` before the command's reply does, and
// are still the ones it follows. A stand-in copy sends them in that order every time.
TEST_F(ProgramTest, AGrpcCallWhoseRecordsComeBeforeItsReplyEnds) {
  const StandInCopy copy(data_dir(), [](shell::Invocation& invocation) {
    if (invocation.cmd != "rpc") return false;  // the one call `quib grpc` makes: cmd_grpc_go
    const Json writes = Json::array(
        {{{"model", {{"model", "grpc_event"}, {"connectionId", "gc_now"}, {"eventType", "connection_end"},
                     {"error", "NotFound (5): no such echo"}}}},
         {{"model", {{"model", "grpc_connection"}, {"id", "gc_now"}, {"state", "closed"}, {"status", 5}}}}});
    EXPECT_TRUE(invocation.window.emit("model_writes", writes.dump()));
    invocation.reply(std::string(R"("gc_now")"));
    return true;
  });
  auto failing = run({"grpc", "gr_any"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.err, "quib: NotFound (5): no such echo\n");
}

// A server that answers reflection with Unimplemented and "Method not found!" says so twice in one
// error: its hint comes once, from `quib call` and from `quib grpc` alike. A stand-in copy fails
// the first call so, and ends the second's call with that error.
TEST_F(ProgramTest, AReflectionErrorGetsItsHintOnce) {
  const std::string error = "GRPC error: Unimplemented (12): Method not found!";
  std::atomic<int> calls{0};
  const StandInCopy copy(data_dir(), [&](shell::Invocation& invocation) {
    if (invocation.cmd != "rpc") return false;
    if (calls++ == 0) {
      invocation.reply(std::unexpected(Json(error).dump()));
      return true;
    }
    const Json writes = Json::array({{{"model", {{"model", "grpc_connection"}, {"id", "gc_now"}, {"state", "closed"},
                                                 {"status", -1}, {"error", error}}}}});
    EXPECT_TRUE(invocation.window.emit("model_writes", writes.dump()));
    invocation.reply(std::string(R"("gc_now")"));
    return true;
  });
  const std::string hint = "quib: the server may not offer reflection: give the service's files instead";
  auto reflected = run({"call", "cmd_grpc_reflect", R"({"requestId":"gr_any","protoFiles":[]})"});
  EXPECT_EQ(reflected.code, 1);
  EXPECT_EQ(occurrences(reflected.err, hint), 1u) << reflected.err;
  auto called = run({"grpc", "gr_any"});
  EXPECT_EQ(called.code, 1);
  // -1 is no status: the error is said alone.
  EXPECT_TRUE(called.err.starts_with("quib: " + error + "\n" + hint)) << called.err;
  EXPECT_EQ(occurrences(called.err, hint), 1u) << called.err;
}

}  // namespace
}  // namespace quib::app_client::program_test
