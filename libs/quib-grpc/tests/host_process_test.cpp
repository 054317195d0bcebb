// quib-grpc-host spoken to in its records over its socket, as the copy does: calls to the test
// server, each ended with its status; the program ends when the socket closes, and at once when
// its parent is not the one that started it. An answer that gRPC 1.51 asserts against ends the
// program, and this process (the copy's place) goes on. Then the hosts as the handle runs them:
// none before the first call, a killed one failing its calls, an idle one going, none left by a
// handle that stopped.
#include <gtest/gtest.h>

#include <fstream>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "host_protocol.hpp"
#include "support/grpc_test_server.hpp"
#include "support/h2_frame_server.hpp"
#include "support/host_processes.hpp"
#include "support/runtime.hpp"
#include "quib/grpc/handle.hpp"

extern char** environ;

namespace quib::grpc {
namespace {

using namespace host;

struct Spawned {
  pid_t pid = 0;
  int socket = -1;
};

Spawned spawn_host(const std::string& parent) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  std::string program = QUIB_GRPC_HOST;
  std::string argument = parent;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  Spawned spawned;
  EXPECT_EQ(::posix_spawn(&spawned.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  spawned.socket = pair[0];
  return spawned;
}

void send_all(int socket, const std::string& bytes) {
  ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

struct Seen {
  Kind kind;
  std::uint32_t id;
  std::string body;
};

// The records until `calls` Done records came, or the socket closed.
std::vector<Seen> read_until_done(int socket, int calls) {
  std::vector<Seen> out;
  RecordSplitter splitter;
  while (calls > 0) {
    auto [at, size] = splitter.room();
    const ssize_t got = ::read(socket, at, size);
    if (got <= 0) break;
    splitter.wrote(static_cast<std::size_t>(got));
    while (auto record = splitter.next()) {
      out.push_back(Seen{record->kind, record->id, std::string(record->body)});
      if (record->kind == Kind::Done) --calls;
    }
  }
  return out;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

// EchoRequest {text: "hi"}.
const std::string kHi = "\x0a\x02hi";

std::string start(std::uint32_t call, std::string_view path, std::uint32_t credits) {
  return RecordWriter(Kind::Start, call)
      .put32(7)
      .put(path)
      .put(Entries{{"x-test", "1"}})
      .put64(30'000)
      .put8(kHasMessage)
      .put(kHi)
      .put32(credits)
      .finish();
}

void send_channel(int socket, std::uint16_t port) {
  send_all(socket, RecordWriter(Kind::Channel, 7)
                       .put("127.0.0.1:" + std::to_string(port))
                       .put8(0)
                       .put8(1)
                       .put("")
                       .put("")
                       .put("")
                       .put64(std::uint64_t{1} << 62)
                       .put("")
                       .finish());
}

TEST(HostProcess, CarriesCallsInItsRecordsAndEndsWithItsSocket) {
  test_support::TestServer server;
  const Spawned spawned = spawn_host(std::to_string(::getpid()));
  send_channel(spawned.socket, server.port());
  send_all(spawned.socket, start(1, "/quib.test.Echo/Say", 2));
  send_all(spawned.socket, start(2, "/quib.test.Nope/Missing", 2));
  const auto seen = read_until_done(spawned.socket, 2);
  std::map<std::uint32_t, std::vector<Kind>> kinds;
  std::map<std::uint32_t, std::uint32_t> codes;
  std::string reply;
  int written = 0;
  for (const auto& record : seen) {
    // The first message's write completes in no fixed order with the reading side.
    if (record.kind == Kind::WriteDone) {
      written += record.id == 1 && RecordReader(record.body).get8() == 1 ? 1 : 0;
      continue;
    }
    kinds[record.id].push_back(record.kind);
    if (record.kind == Kind::Message) reply = RecordReader(record.body).text();
    if (record.kind == Kind::Done) codes[record.id] = RecordReader(record.body).get32();
  }
  const std::vector<Kind> unary = {Kind::Headers, Kind::Message, Kind::ReadsEnd, Kind::Done};
  EXPECT_EQ(kinds[1], unary);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(reply.substr(0, kHi.size()), kHi) << "the echo of the request";
  EXPECT_EQ(codes[1], 0u);
  EXPECT_EQ(codes[2], 12u) << "Unimplemented";
  ::close(spawned.socket);
  EXPECT_EQ(exit_code(spawned.pid), 0);
}

// A header block never ended that holds a :scheme or :method gRPC does not know, then a close:
// the library aborts as it counts the headers of a call that ended with trailers alone.
TEST(HostProcess, AnAnswerTheLibraryAbortsOnEndsTheHostAlone) {
  namespace h2 = test_support::h2;
  for (const auto& [key, value] : {std::pair{":scheme", "gopher"}, std::pair{":method", "BREW"}}) {
    SCOPED_TRACE(std::string(key) + ": " + value);
    test_support::H2FrameServer server([key, value](test_support::H2Peer& peer, std::uint32_t stream) {
      auto fields = h2::grpc_head();
      fields.emplace_back(key, value);
      peer.write(h2::frame(h2::kHeaders, 0, stream, h2::header_block(fields)));
      peer.close();
    });
    const Spawned spawned = spawn_host(std::to_string(::getpid()));
    send_channel(spawned.socket, server.port());
    send_all(spawned.socket, start(1, "/quib.test.Echo/Count", 32));
    (void)read_until_done(spawned.socket, 1);  // the socket closes with the program
    ::close(spawned.socket);
    EXPECT_EQ(exit_code(spawned.pid), -1000 - SIGABRT);
  }
}

TEST(HostProcess, EndsAtOnceUnderAParentThatDidNotStartIt) {
  const Spawned spawned = spawn_host("1");
  EXPECT_EQ(exit_code(spawned.pid), 2);
  ::close(spawned.socket);
}


// ---- the hosts as the handle runs them ----

using test_support::exits;
using test_support::grpc_host_pids;
using namespace std::chrono_literals;

PoolRequest echo_request(const test_support::TestServer& server) {
  return PoolRequest{"gr_host", server.url(), {std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto"},
                     {}, 0, true, std::nullopt};
}

std::string said(test_support::Runtime& runtime, GrpcClientConnection& connection) {
  auto answer = runtime.run(connection.unary("quib.test.Echo", "Say", R"({"text": "hi"})", {}, {}));
  return answer ? "ok" : answer.error().message();
}

TEST(HostTransport, AHostKilledMidStreamFailsItsCallsAndTheNextCallStartsAnother) {
  test_support::TestServer server;
  GrpcHandle handle(test_support::test_protoc());
  test_support::Runtime runtime;
  auto connection = handle.connect(echo_request(server));
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_TRUE(grpc_host_pids().empty()) << "a host before the first call";
  auto stream = runtime.run(connection->server_streaming("quib.test.Echo", "Count", R"({"tags": ["tick"]})", {}));
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = runtime.run(stream->next());
  ASSERT_TRUE(first && *first);
  const std::vector<pid_t> killed = grpc_host_pids();
  ASSERT_EQ(killed.size(), 1u);
  ASSERT_EQ(::kill(killed[0], SIGKILL), 0);
  std::optional<GrpcStatus> failure;
  while (!failure) {
    auto next = runtime.run(stream->next());
    if (!next) {
      failure = next.error();
    } else {
      ASSERT_TRUE(*next) << "the stream ended well";
    }
  }
  EXPECT_EQ(failure->text(), "Unavailable (14): the gRPC library stopped on the server's answer (SIGKILL)");
  EXPECT_EQ(said(runtime, *connection), "ok");
  const std::vector<pid_t> now = grpc_host_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], killed[0]);
}

// The host's data, in KiB, from its status.
std::size_t data_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmData:")) return std::stoul(line.substr(7));
  }
  return 0;
}

// Past the memory the system grants it, a host ends, and its call fails saying so: here a
// bound just over what an idle host takes, and a request larger than the room left.
TEST(HostTransport, AHostPastItsMemoryBoundEndsAndItsCallsSaySo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a host under AddressSanitizer takes no memory bound";
#endif
  test_support::TestServer server;
  test_support::Runtime runtime;
  std::size_t idle_kib = 0;
  {
    GrpcHandle handle(test_support::test_protoc());
    auto connection = handle.connect(echo_request(server));
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_EQ(said(runtime, *connection), "ok");
    const std::vector<pid_t> hosts = grpc_host_pids();
    ASSERT_EQ(hosts.size(), 1u);
    idle_kib = data_kib(hosts[0]);
  }
  const std::size_t bound_mib = idle_kib / 1024 + 32;
  ::setenv("QUIB_GRPC_HOST_MEMORY_MIB", std::to_string(bound_mib).c_str(), 1);
  GrpcHandle handle(test_support::test_protoc());
  auto connection = handle.connect(echo_request(server));
  ASSERT_TRUE(connection) << connection.error().message();
  const std::string large = R"({"text": ")" + std::string(std::size_t{48} << 20, 'x') + R"("})";
  auto answer = runtime.run(connection->unary("quib.test.Echo", "Say", large, {}, {}));
  ::unsetenv("QUIB_GRPC_HOST_MEMORY_MIB");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Unavailable (14): the gRPC host ran out of memory (limit " + std::to_string(bound_mib) + " MiB)");
}

TEST(HostTransport, AnIdleHostGoesAndAStoppingHandleLeavesNone) {
  test_support::TestServer server;
  test_support::Runtime runtime;
  std::vector<pid_t> left;
  {
    Limits limits;
    limits.host_idle = 100ms;
    GrpcHandle handle(test_support::test_protoc(), limits);
    auto connection = handle.connect(echo_request(server));
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_EQ(said(runtime, *connection), "ok");
    const std::vector<pid_t> idle = grpc_host_pids();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_TRUE(exits(idle[0])) << "the idle host stayed";
    EXPECT_EQ(said(runtime, *connection), "ok") << "a call after the idle host went";
  }
  {
    GrpcHandle handle(test_support::test_protoc());
    auto connection = handle.connect(echo_request(server));
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_EQ(said(runtime, *connection), "ok");
    left = grpc_host_pids();
    ASSERT_EQ(left.size(), 1u);
  }
  // Stopped and reaped: no such process remains.
  EXPECT_TRUE(grpc_host_pids().empty());
  EXPECT_EQ(::kill(left[0], 0), -1);
}

}  // namespace
}  // namespace quib::grpc
