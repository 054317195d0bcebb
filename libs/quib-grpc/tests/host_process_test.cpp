// quib-grpc-host spoken to in its records over its socket, as the copy does: calls to the test
// server, each ended with its status; the program ends when the socket closes, and at once when
// its parent is not the one that started it. An answer that gRPC 1.51 asserts against ends the
// program, and this process (the copy's place) goes on; its library's log comes as records. Then
// the transport against stand-in hosts (shell scripts writing records), for the order of a
// host's last records and its end, and the words of each end; and the hosts as the handle runs
// them: none before the first connection, a killed or stopped one failing its calls, a bound
// past which addresses share one, one past its memory bound, an idle one going, none left by a
// handle that stopped.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include "host_protocol.hpp"
#include "support/grpc_test_server.hpp"
#include "support/h2_frame_server.hpp"
#include "support/host_processes.hpp"
#include "support/runtime.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/grpc/log.hpp"
#include "transport.hpp"

extern char** environ;

namespace quib::grpc {
namespace {

using namespace host;

struct Spawned {
  pid_t pid = 0;
  int socket = -1;
};

Spawned spawn_host(const std::string& parent, const std::string& error_file = {}) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  if (!error_file.empty()) posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// A status that is not a number makes the library log an error: it comes to the copy as a Log
// record, and the host writes nothing of its own to standard error (an in-process `quib call`'s).
TEST(HostProcess, TheLibrarysLogLinesComeAsRecords) {
  namespace h2 = test_support::h2;
  test_support::H2FrameServer server([](test_support::H2Peer& peer, std::uint32_t stream) {
    peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::headers(stream, h2::grpc_trailers("abc"), true));
  });
  test_support::TempDir dir;
  const std::string errors = (dir.path() / "stderr").string();
  const Spawned spawned = spawn_host(std::to_string(::getpid()), errors);
  send_channel(spawned.socket, server.port());
  send_all(spawned.socket, start(1, "/quib.test.Echo/Say", 2));
  std::vector<Seen> seen = read_until_done(spawned.socket, 1);
  ::close(spawned.socket);
  EXPECT_EQ(exit_code(spawned.pid), 0);
  std::vector<std::string> lines;
  for (const auto& record : seen) {
    if (record.kind != Kind::Log) continue;
    EXPECT_EQ(record.id, 0u);
    RecordReader in(record.body);
    EXPECT_EQ(in.get8(), 2) << "an error";
    lines.push_back(in.text());
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error parsing metadata"), std::string::npos) << lines[0];
  std::ifstream written(errors);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "");
}

TEST(HostProcess, EndsAtOnceUnderAParentThatDidNotStartIt) {
  const Spawned spawned = spawn_host("1");
  EXPECT_EQ(exit_code(spawned.pid), 2);
  ::close(spawned.socket);
}


// ---- the transport against stand-in hosts ----

using namespace std::chrono_literals;

// A call's records as its sink heard them, and its end (Done or lost).
struct Heard final : CallSink {
  std::mutex mutex;
  std::vector<Kind> kinds;
  std::string lost;
  std::promise<void> first;
  std::promise<void> ended;
  std::function<void()> on_first;  // runs on the transport's thread
  void on_record(Kind kind, std::string_view) override {
    bool was_first = false;
    {
      const std::lock_guard lock(mutex);
      kinds.push_back(kind);
      was_first = kinds.size() == 1;
    }
    if (was_first) {
      first.set_value();
      if (on_first) on_first();
    }
    if (kind == Kind::Done) ended.set_value();
  }
  void on_lost(int, std::string text) override {
    {
      const std::lock_guard lock(mutex);
      lost = std::move(text);
    }
    ended.set_value();
  }
};

// `bytes` as printf(1) octal escapes, for a shell script to write.
std::string printf_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
  return out;
}

std::string headers_of(std::uint32_t call) { return RecordWriter(Kind::Headers, call).put8(1).put(Entries{}).finish(); }
std::string done_of(std::uint32_t call) {
  return RecordWriter(Kind::Done, call).put32(0).put("").put(Entries{}).finish();
}

// A stand-in host: `body` run by /bin/sh, its socket on descriptor 3.
std::filesystem::path stand_in(const test_support::TempDir& dir, const std::string& body) {
  const auto path = dir.write("quib-grpc-host", "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

ChannelSpec spec_of(std::string target) { return ChannelSpec{.key = target, .target = target}; }

std::shared_ptr<RemoteCall> start_call(GrpcTransport& transport, const std::string& target,
                                       const std::shared_ptr<Heard>& heard) {
  auto call = transport.open(spec_of(target));
  call->start(CallStart{.path = "/quib.test.Echo/Say", .message = std::string(kHi), .credits = 1}, heard);
  return call;
}

// A host that wrote its call's answer and exited, while the copy had a write queued for it: the
// write fails, and the answer is read all the same, the call ending well. The first host to
// start waits on a FIFO; the second one's first record holds the transport's thread, so the
// write to the first comes before any read of what it wrote last.
TEST(HostTransport, AllAHostWroteBeforeItsEndIsGivenBeforeItsCallsFail) {
  test_support::TempDir dir;
  const auto fifo = dir.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string first = dir.path() / "first";
  const std::string answer = RecordWriter(Kind::Message, 1).put(kHi).finish() +
                             RecordWriter(Kind::ReadsEnd, 1).finish() + done_of(1);
  const auto program = stand_in(
      dir, fmt::format("if mkdir {0} 2>/dev/null; then echo $$ >{0}/pid; printf '{1}' >&3; read -r go <{2};"
                       " printf '{3}' >&3; exit 0; fi\nprintf '{4}' >&3; exec cat <&3 >/dev/null",
                       first, printf_bytes(headers_of(1)), fifo.string(), printf_bytes(answer),
                       printf_bytes(headers_of(2))));
  GrpcTransport transport(program, TransportSettings{.spare = false});
  auto answered = std::make_shared<Heard>();
  auto written_to = start_call(transport, "a:1", answered);
  ASSERT_EQ(answered->first.get_future().wait_for(30s), std::future_status::ready);
  pid_t first_pid = 0;
  std::ifstream(first + "/pid") >> first_pid;
  ASSERT_GT(first_pid, 0);

  std::latch held(1);
  std::latch release(1);
  auto holding = std::make_shared<Heard>();
  holding->on_first = [&] {
    held.count_down();
    release.wait();
  };
  auto other = start_call(transport, "b:1", holding);
  held.wait();
  std::ofstream(fifo) << "go\n";
  ASSERT_TRUE(test_support::exits(first_pid));
  written_to->write("more");  // queued, and written once the thread goes on: it fails
  release.count_down();

  ASSERT_EQ(answered->ended.get_future().wait_for(30s), std::future_status::ready);
  const std::vector<Kind> whole = {Kind::Headers, Kind::Message, Kind::ReadsEnd, Kind::Done};
  EXPECT_EQ(answered->kinds, whole);
  EXPECT_EQ(answered->lost, "");
  transport.stop();
}

// How a host ended, in its calls' words: only an abort blames the server's answer; a pidfd or an
// eventfd that cannot be made fails the call as a host that did not start.
TEST(HostTransport, EachEndOfAHostIsToldAsItWas) {
  test_support::TempDir dir;
  struct Row {
    std::string name;
    std::string body;
    TransportSettings settings;
    std::string text;
  };
  const auto no_fd = [] {
    errno = EMFILE;
    return -1;
  };
  const auto no_pidfd = [](pid_t) {
    errno = EMFILE;
    return -1;
  };
  const Row rows[] = {
      {"an abort", "ulimit -c 0; kill -ABRT $$", {}, "the gRPC library stopped on the server's answer (SIGABRT)"},
      {"a kill", "kill -KILL $$", {}, "the gRPC host was ended by SIGKILL"},
      {"a terminate", "kill -TERM $$", {}, "the gRPC host was ended by SIGTERM"},
      {"an exit", "exit 7", {}, "the gRPC host exited with code 7"},
      {"no pidfd", "exec cat <&3", {.open_pidfd = +no_pidfd},
       "the gRPC library's process did not start (pidfd_open: Too many open files)"},
      {"no eventfd", "exec cat <&3", {.open_eventfd = +no_fd},
       "the gRPC library's process did not start (eventfd: Too many open files)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GrpcTransport transport(stand_in(dir, row.body), row.settings);
    auto heard = std::make_shared<Heard>();
    auto call = start_call(transport, "a:1", heard);
    ASSERT_EQ(heard->ended.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(heard->lost, row.text);
  }
}

// A host's Log record goes to the transport's log, naming the addresses the host carries.
TEST(HostTransport, AHostsLogRecordGoesToTheCopysLog) {
  test_support::TempDir dir;
  const std::string line = RecordWriter(Kind::Log, 0).put8(2).put("Corruption detected.").finish();
  const auto program = stand_in(dir, fmt::format("printf '{}' >&3; exit 0", printf_bytes(line)));
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %v");
  log("quib_grpc::transport").sinks().push_back(sink);
  {
    GrpcTransport transport(program, TransportSettings{.spare = false});
    auto heard = std::make_shared<Heard>();
    auto call = start_call(transport, "a:1", heard);
    ASSERT_EQ(heard->ended.get_future().wait_for(30s), std::future_status::ready);
  }
  log("quib_grpc::transport").sinks().pop_back();
  EXPECT_NE(out.str().find("error gRPC library (a:1): Corruption detected."), std::string::npos) << out.str();
}

// ---- the hosts as the handle runs them ----

using test_support::exits;
using test_support::grpc_host_pids;

PoolRequest echo_request(const test_support::TestServer& server) {
  return PoolRequest{"gr_host", server.url(), {std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto"},
                     {}, 0, true, std::nullopt};
}

std::string said(test_support::Runtime& runtime, GrpcClientConnection& connection) {
  auto answer = runtime.run(connection.unary("quib.test.Echo", "Say", R"({"text": "hi"})", {}, {}));
  return answer ? "ok" : answer.error().message();
}

// Each process seen is an address's.
Limits without_spare() {
  Limits limits;
  limits.spare_host = false;
  return limits;
}

TEST(HostTransport, AHostKilledMidStreamFailsItsCallsAndTheNextCallStartsAnother) {
  test_support::TestServer server;
  GrpcHandle handle(test_support::test_protoc(), without_spare());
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
  EXPECT_EQ(failure->text(), "Unavailable (14): the gRPC host was ended by SIGKILL");
  EXPECT_EQ(said(runtime, *connection), "ok");
  const std::vector<pid_t> now = grpc_host_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], killed[0]);
}

// A host stopped (SIGSTOP) takes nothing: the call waiting on it fails once the stall time
// passed, the host is killed and reaped, and the next call starts another.
TEST(HostTransport, AStoppedHostIsEndedAndReplaced) {
  test_support::TestServer server;
  Limits limits = without_spare();
  limits.host_stall = 300ms;
  GrpcHandle handle(test_support::test_protoc(), limits);
  test_support::Runtime runtime;
  auto connection = handle.connect(echo_request(server));
  ASSERT_TRUE(connection) << connection.error().message();
  ASSERT_EQ(said(runtime, *connection), "ok");
  const std::vector<pid_t> stopped = grpc_host_pids();
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_EQ(::kill(stopped[0], SIGSTOP), 0);
  EXPECT_EQ(said(runtime, *connection),
            "Unavailable (14): the gRPC host took nothing from the program for 300 ms and was ended");
  EXPECT_EQ(said(runtime, *connection), "ok");
  const std::vector<pid_t> now = grpc_host_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], stopped[0]);
  EXPECT_EQ(::kill(stopped[0], 0), -1) << "the stopped host was not reaped";
}

// Going round more addresses than the bound of processes: the first pass starts them (the
// spare among them, handed to a new address), past the bound addresses share one, and later
// passes start none, however long each address waits between its calls.
TEST(HostTransport, ARotationOverManyServersStartsNoHostAfterItsFirstPass) {
  std::vector<std::unique_ptr<test_support::TestServer>> servers;
  for (int i = 0; i < 5; ++i) servers.push_back(std::make_unique<test_support::TestServer>());
  Limits limits;
  limits.hosts = 4;
  GrpcHandle handle(test_support::test_protoc(), limits);
  test_support::Runtime runtime;
  std::vector<GrpcClientConnection> connections;
  for (const auto& server : servers) {
    auto connection = handle.connect(echo_request(*server));
    ASSERT_TRUE(connection) << connection.error().message();
    connections.push_back(std::move(*connection));
  }
  std::vector<pid_t> first_pass;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    for (auto& connection : connections) ASSERT_EQ(said(runtime, connection), "ok");
    const std::vector<pid_t> pids = grpc_host_pids();
    EXPECT_EQ(pids.size(), 4u);
    if (pass == 0) first_pass = pids;
    EXPECT_EQ(pids, first_pass) << "a host started after the first pass";
  }
}

// The host's environment holds none of gRPC's tracing settings nor any proxy, whatever the
// copy's.
TEST(HostTransport, AHostInheritsNoTracingNorProxy) {
  const char* names[] = {"GRPC_TRACE", "GRPC_VERBOSITY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "grpc_proxy", "GRPC_PROXY"};
  test_support::TestServer server;
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  std::string environment;
  {
    GrpcHandle handle(test_support::test_protoc(), without_spare());
    test_support::Runtime runtime;
    auto connection = handle.connect(echo_request(server));
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ(said(runtime, *connection), "ok") << "the call went through the proxy";
    const std::vector<pid_t> pids = grpc_host_pids();
    ASSERT_EQ(pids.size(), 1u);
    std::ifstream in("/proc/" + std::to_string(pids[0]) + "/environ");
    environment.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* name : names) ::unsetenv(name);
  std::set<std::string> seen;
  std::istringstream entries(environment);
  for (std::string entry; std::getline(entries, entry, '\0');) seen.insert(entry.substr(0, entry.find('=')));
  for (const char* name : names) EXPECT_FALSE(seen.contains(name)) << name;
  EXPECT_TRUE(seen.contains("PATH"));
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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a host under a sanitizer takes no memory bound";
#endif
  test_support::TestServer server;
  test_support::Runtime runtime;
  std::size_t idle_kib = 0;
  {
    GrpcHandle handle(test_support::test_protoc(), without_spare());
    auto connection = handle.connect(echo_request(server));
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_EQ(said(runtime, *connection), "ok");
    const std::vector<pid_t> hosts = grpc_host_pids();
    ASSERT_EQ(hosts.size(), 1u);
    idle_kib = data_kib(hosts[0]);
  }
  const std::size_t bound_mib = idle_kib / 1024 + 32;
  ::setenv("QUIB_GRPC_HOST_MEMORY_MIB", std::to_string(bound_mib).c_str(), 1);
  GrpcHandle handle(test_support::test_protoc(), without_spare());
  auto connection = handle.connect(echo_request(server));
  ASSERT_TRUE(connection) << connection.error().message();
  const std::string large = R"({"text": ")" + std::string(std::size_t{48} << 20, 'x') + R"("})";
  auto answer = runtime.run(connection->unary("quib.test.Echo", "Say", large, {}, {}));
  ::unsetenv("QUIB_GRPC_HOST_MEMORY_MIB");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Unavailable (14): the gRPC host ran out of memory (limit " + std::to_string(bound_mib) + " MiB)");
}

// The host and the spare started beside it go by their idle time; a stopping handle ends both.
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
    ASSERT_EQ(idle.size(), 2u) << "the address's host and the spare";
    for (const pid_t pid : idle) EXPECT_TRUE(exits(pid)) << "an idle host stayed";
    EXPECT_EQ(said(runtime, *connection), "ok") << "a call after the idle host went";
  }
  {
    GrpcHandle handle(test_support::test_protoc());
    auto connection = handle.connect(echo_request(server));
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_EQ(said(runtime, *connection), "ok");
    left = grpc_host_pids();
    ASSERT_EQ(left.size(), 2u);
  }
  // Stopped and reaped: no such process remains.
  EXPECT_TRUE(grpc_host_pids().empty());
  for (const pid_t pid : left) EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace quib::grpc
