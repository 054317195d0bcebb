// Answers a gRPC server library would never send, played frame by frame: each ends its call as a
// failure that says why, on every kind of call and over TLS, and none ends the process. Beside
// them the answers that stop the gRPC library, which end their server's host and its calls
// alone, a call that meets a GOAWAY or a refused stream, generated answers, and a cancel while
// the channel still connects.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "quib/grpc/handle.hpp"
#include "support/generated_runs.hpp"
#include "support/grpc_test_server.hpp"
#include "support/h2_frame_server.hpp"
#include "support/host_processes.hpp"
#include "support/runtime.hpp"
#include "support/test_pki.hpp"

namespace quib::grpc {
namespace {

namespace asio = boost::asio;
namespace h2 = test_support::h2;
using test_support::H2FrameServer;
using test_support::H2Peer;
using test_support::Runtime;
using test_support::test_protoc;
using test_support::grpc_host_pids;
using namespace std::chrono_literals;

// The ways the program opens a call.
enum class Road : std::uint8_t { Unary, ServerStream, ClientStream, Bidirectional, Reflection };

std::string_view road_name(Road road) {
  switch (road) {
    case Road::Unary: return "unary";
    case Road::ServerStream: return "server stream";
    case Road::ClientStream: return "client stream";
    case Road::Bidirectional: return "bidirectional";
    case Road::Reflection: return "reflection";
  }
  return "";
}

// An EchoReply {text: "x"}.
const std::string kReply = "\x0a\x01x";

// The receive limit the program's requests have by default.
constexpr std::int32_t kReceiveLimit = 64 << 20;

PoolRequest frame_request(const H2FrameServer& server, bool reflection = false) {
  const auto echo = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  return PoolRequest{"gr_frames", server.url(), reflection ? std::vector<std::filesystem::path>{}
                                                           : std::vector<std::filesystem::path>{echo},
                     {}, kReceiveLimit, false, std::nullopt};
}

// A client stream of one text, then its end.
ClientStream one_text() {
  auto sent = std::make_shared<bool>(false);
  return ClientStream{[sent]() -> asio::awaitable<std::optional<std::string>> {
                        if (std::exchange(*sent, true)) co_return std::nullopt;
                        co_return std::string("{}");
                      },
                      [](ClientMessageOutcome) -> asio::awaitable<void> { co_return; }};
}

// How a call ended: "ok", or the text of its failure; and the messages a stream read before.
struct Ending {
  std::string text;
  std::size_t messages = 0;
};

asio::awaitable<Ending> drained(std::expected<ResponseStream, Error> opened) {
  if (!opened) co_return Ending{opened.error().message()};
  Ending out;
  while (true) {
    auto next = co_await opened->next();
    if (!next) {
      out.text = next.error().text();
      co_return out;
    }
    if (!*next) {
      out.text = "ok";
      co_return out;
    }
    ++out.messages;
  }
}

asio::awaitable<Ending> call_on(GrpcClientConnection& connection, Road road) {
  switch (road) {
    case Road::Unary: {
      auto said = co_await connection.unary("quib.test.Echo", "Say", "{}", {}, {});
      co_return Ending{said ? "ok" : said.error().message()};
    }
    case Road::ServerStream: {
      auto opened = co_await connection.server_streaming("quib.test.Echo", "Count", "{}", {});
      co_return co_await drained(std::move(opened));
    }
    case Road::ClientStream: {
      auto gathered = co_await connection.client_streaming("quib.test.Echo", "Gather", one_text(), {}, {});
      co_return Ending{gathered ? "ok" : gathered.error().message()};
    }
    case Road::Bidirectional: {
      auto opened = co_await connection.streaming("quib.test.Echo", "Chat", one_text(), {}, {});
      co_return co_await drained(std::move(opened));
    }
    case Road::Reflection: break;
  }
  co_return Ending{"not a call"};
}

// How one call on `road` to the server ended ("ok", or its failure's text), made as the program
// makes it: on a connection from the handle (its pool compiled once), or a listing of the
// services by reflection.
Ending ending_of(GrpcHandle& handle, Runtime& runtime, const H2FrameServer& server, Road road) {
  if (road == Road::Reflection) {
    auto services = handle.services(frame_request(server, true));
    return Ending{services ? "ok" : services.error().message()};
  }
  auto connection = handle.connect(frame_request(server));
  if (!connection) return Ending{"connect: " + connection.error().message()};
  auto ending = asio::co_spawn(runtime.context(), call_on(*connection, road), asio::use_future);
  if (ending.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    return Ending{"hung"};
  }
  return ending.get();
}

std::string outcome(GrpcHandle& handle, Runtime& runtime, const H2FrameServer& server, Road road) {
  return ending_of(handle, runtime, server, road).text;
}

using Script = H2FrameServer::Script;

// The head, one good message, then `trailers`.
Script answered_with(h2::Fields trailers) {
  return [trailers](H2Peer& peer, std::uint32_t stream) {
    peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)) +
               h2::headers(stream, trailers, true));
  };
}

Script trailers_only(h2::Fields fields) {
  return [fields](H2Peer& peer, std::uint32_t stream) { peer.write(h2::headers(stream, fields, true)); };
}

struct HostileCase {
  std::string name;
  Script script;
  std::string error;  // what the failure's text holds
  std::vector<Road> roads = {Road::Unary};
  // The other texts it may hold instead, where gRPC's threads can reach the end more ways than one.
  std::vector<std::string> or_errors = {};
  // The messages a stream reads before it fails, where the case is about them.
  std::optional<std::size_t> messages = std::nullopt;
};

// What a call fails with when its server's answer stopped the gRPC library (in its host).
const std::string kStopped = "the gRPC library stopped on the server's answer (SIGABRT)";

// A header block never ended that holds `field`, then a close: gRPC 1.51 aborts on a :scheme
// or :method it does not know as it counts the headers of a call that ended with trailers alone.
Script never_ended_with(std::pair<std::string, std::string> field) {
  return [field](H2Peer& peer, std::uint32_t stream) {
    auto fields = h2::grpc_head();
    fields.push_back(field);
    peer.write(h2::frame(h2::kHeaders, 0, stream, h2::header_block(fields)));
    peer.close();
  };
}

// A header block whose parse fails after an entry was taken: gRPC 1.51 asserts on it there too.
void bin_not_base64(H2Peer& peer, std::uint32_t stream) {
  auto fields = h2::grpc_head();
  fields.emplace_back("x-a", "v");
  fields.emplace_back("x-data-bin", "!!!");
  peer.write(h2::headers(stream, fields, false));
}

// The head, then `body` in DATA frames of 16 KiB, then trailers with status 0.
Script body_of(std::string body) {
  return [body](H2Peer& peer, std::uint32_t stream) {
    std::string out = h2::headers(stream, h2::grpc_head(), false);
    for (std::size_t at = 0; at < body.size(); at += 16384) out += h2::data(stream, body.substr(at, 16384));
    peer.write(out + h2::headers(stream, h2::grpc_trailers("0"), true));
  };
}

const std::vector<HostileCase>& hostile_cases() {
  const std::string no_status = "No status received";
  const std::vector<Road> calls = {Road::Unary, Road::ServerStream, Road::ClientStream, Road::Bidirectional};
  std::vector<Road> every = calls;
  every.push_back(Road::Reflection);
  static const std::vector<HostileCase> cases = {
      // Reflection takes the message as its answer, and finds no reflection in it.
      {"trailers without grpc-status", answered_with({{"x-other", "1"}}), no_status, calls},
      {"two messages to a call that takes one", body_of(h2::message(kReply) + h2::message(kReply)),
       "more than one message", {Road::Unary, Road::ClientStream}},
      // Stray bytes after the message that make a message, here an empty one.
      {"bytes after the one message", body_of(h2::message(kReply) + std::string(5, '\0')),
       "more than one message", {Road::Unary, Road::ClientStream}},
      {"trailers-only without grpc-status", trailers_only(h2::grpc_head()), no_status, every},
      {"a status that is not a number", answered_with(h2::grpc_trailers("abc")), "Unknown (2)"},
      {"a status out of range", answered_with(h2::grpc_trailers("99", "ninety-nine")),
       "Unknown status code 99 (99): ninety-nine"},
      {"RST_STREAM in the middle of a message",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply, 100)) +
                    h2::rst_stream(stream, h2::kInternalError));
       },
       "Internal (13)",
       {Road::Unary, Road::ServerStream}},
      {"GOAWAY in the middle of a stream",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)) +
                    h2::goaway(stream, h2::kInternalError, "going") + h2::data(stream, h2::message(kReply, 40)));
         peer.close();
       },
       "Unavailable (14)",
       {Road::ServerStream, Road::Bidirectional}},
      {"the connection closed in the middle of a frame",
       [](H2Peer& peer, std::uint32_t stream) {
         const std::string whole = h2::data(stream, h2::message(std::string(64, 'x')));
         peer.write(h2::headers(stream, h2::grpc_head(), false) + whole.substr(0, 30));
         peer.close();
       },
       "Unavailable (14)",
       {Road::Unary, Road::ServerStream}},
      // The answers that gRPC 1.51 asserts against, as it answers whether the call ended with
      // trailers alone: a header block whose parse fails after an entry was taken, a `te` that
      // is not "trailers", and a :scheme or :method it does not know. Each ends its host.
      {"a -bin header that is not base64, after another", bin_not_base64,
       // The connection may end first (which reflection words as its own).
       kStopped, every, {"Unavailable (14)", "Failed to connect to endpoint"}},
      {"a te that is not trailers, in a header block never ended", never_ended_with({"te", "v"}),
       "Unavailable (14)", calls},
      // Or, on the calls that write, their write meets the close before the block's end is seen.
      {"a :scheme gRPC does not know, in a header block never ended", never_ended_with({":scheme", "gopher"}),
       kStopped, every, {"Broken pipe", "Socket closed"}},
      {"a :method gRPC does not know, in a header block never ended", never_ended_with({":method", "BREW"}),
       kStopped, every, {"Broken pipe", "Socket closed"}},
      // gRPC gives a stream's trailers only once the messages before them are read, and a
      // message can come ahead of the headers.
      {"a message ahead of trailers alone",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::data(stream, h2::message(kReply)) + h2::headers(stream, h2::grpc_trailers("5"), true));
         peer.close();
       },
       // Or the close reaches gRPC first, as a write of the client's that meets it.
       "NotFound (5)", {Road::Unary, Road::ServerStream}, {"Unavailable (14)"}},
      // The stream's text names the number, as the unary call's does: the records then keep it.
      {"a status the program keeps for an interrupted call", answered_with(h2::grpc_trailers("-1", "minus")),
       "Unknown status code -1 (-1): minus", {Road::Unary, Road::ServerStream}},
      {"messages ahead of trailers alone with status 0",
       [](H2Peer& peer, std::uint32_t stream) {
         std::string out;
         for (int i = 0; i < 5; ++i) out += h2::data(stream, h2::message(kReply));
         peer.write(out + h2::headers(stream, h2::grpc_trailers("0"), true));
       },
       // gRPC's protocol reads it as whole: the stream gives the five and ends well.
       "", {Road::ServerStream, Road::Bidirectional}, {}, 5},
      // Each message that came before the stream's failure is given, then the failure.
      {"the last message and a reset together",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)) +
                    h2::rst_stream(stream, h2::kInternalError));
       },
       "Internal (13)", {Road::ServerStream, Road::Bidirectional}, {}, 1},
      {"the last message and trailers whose parse fails",
       [](H2Peer& peer, std::uint32_t stream) {
         auto trailers = h2::grpc_trailers("0");
         trailers.emplace_back("x-data-bin", "!!!");
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)) +
                    h2::headers(stream, trailers, true));
       },
       "Unknown (2)", {Road::ServerStream, Road::Bidirectional}, {"Unavailable (14)", "Internal (13)"}, 1},
      {"the last message and a close",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)));
         peer.close();
       },
       // Not the bidirectional call, here and below: its own write meets the close, and gRPC then
       // ends it, at times before it gives the message.
       "Unavailable (14)", {Road::ServerStream}, {}, 1},
      {"the last message and a GOAWAY",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)) +
                    h2::goaway(stream, h2::kInternalError, "going"));
         peer.close();
       },
       "Unavailable (14)", {Road::ServerStream}, {}, 1},
  };
  return cases;
}

// The answers gRPC 1.51 hides or takes too late, which the host's own reader of the frames
// fails: each fails its call saying what the server sent, and a stream gives the messages that
// came whole before it, none made up.
const std::vector<HostileCase>& frame_cases() {
  const std::vector<Road> calls = {Road::Unary, Road::ServerStream, Road::ClientStream, Road::Bidirectional};
  const std::vector<Road> streams = {Road::ServerStream, Road::Bidirectional};
  const auto ahead_of_head = [](std::string then) -> Script {
    return [then](H2Peer& peer, std::uint32_t stream) {
      std::string out = h2::data(stream, h2::message(kReply), then == "END_STREAM");
      if (then == "status 16") out += h2::headers(stream, h2::grpc_trailers("16", "who"), true);
      peer.write(out);
      if (then == "a close") peer.close();
    };
  };
  static const std::vector<HostileCase> cases = {
      {"a compressed-flag byte of 2 after a message",
       body_of(h2::message(kReply) + h2::message(kReply, std::nullopt, 2) + h2::message(kReply)),
       "Internal (13): The server sent a message whose compressed-flag byte is 2 (0 and 1 are the only values)",
       streams, {}, 1},
      // The largest message gRPC's window takes before it reads.
      {"a compressed-flag byte of 255 after a message of 4 MiB",
       body_of(h2::message(std::string((4 << 20) - 64, 'x')) + h2::message(kReply, std::nullopt, 255)),
       "compressed-flag byte is 255", {Road::Unary, Road::ServerStream}, {}, 1},
      // A DATA frame larger than the host's reader takes whole is read as it passes.
      {"a compressed-flag byte of 2 inside a DATA frame of 1 MiB",
       [](H2Peer& peer, std::uint32_t stream) {
         const std::string body = h2::message(std::string((1 << 20) - 64, 'x')) + h2::message(kReply, std::nullopt, 2);
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, body) +
                    h2::headers(stream, h2::grpc_trailers("0"), true));
       },
       "compressed-flag byte is 2", {Road::ServerStream}, {}, 1},
      {"a last message cut short by END_STREAM on a DATA frame of 1 MiB",
       [](H2Peer& peer, std::uint32_t stream) {
         const std::string body = h2::message(kReply) + h2::message(std::string((1 << 20) - 64, 'x'), 2 << 20);
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, body, true));
       },
       "bytes short of its last message", {Road::ServerStream}, {}, 1},
      {"a last message the trailers cut short",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) +
                    h2::data(stream, h2::message(kReply) + h2::message(kReply, 100)) +
                    h2::headers(stream, h2::grpc_trailers("0"), true));
       },
       "Internal (13): The stream ended 97 bytes short of its last message", streams, {}, 1},
      {"a last message cut short by END_STREAM on its DATA",
       [](H2Peer& peer, std::uint32_t stream) {
         peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply, 100), true));
       },
       "Internal (13): The stream ended 97 bytes short of its last message", {Road::Unary, Road::ServerStream}, {},
       0},
      {"bytes after the one message, shorter than a header", body_of(h2::message(kReply) + std::string(4, '\0')),
       "Internal (13): The stream ended inside a message's 5-byte header (4 of its bytes came)",
       {Road::Unary, Road::ClientStream, Road::ServerStream}, {}, 1},
      {"HEADERS whose padding is longer than the frame",
       [](H2Peer& peer, std::uint32_t stream) {
         const std::string block = h2::header_block(h2::grpc_head());
         peer.write(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kPadded, stream,
                              std::string(1, static_cast<char>(200)) + block));
       },
       "Internal (13): The server sent HEADERS whose padding (200 bytes) is longer than the frame", calls},
      {"a message announced past the receive limit", body_of(h2::message(std::string(100, 'x'), 0x7fffffff)),
       "ResourceExhausted (8): Received message larger than max (2147483647 vs. 67108864)",
       {Road::Unary, Road::ServerStream}},
      // A message ahead of the response head is given before the failure that follows it.
      {"a message ahead of the head, then a close", ahead_of_head("a close"), "Unavailable (14)", {Road::ServerStream},
       {}, 1},
      {"a message ahead of the head, its DATA ending the stream", ahead_of_head("END_STREAM"), "Unknown (2)",
       {Road::ServerStream}, {}, 1},
      {"a message ahead of trailers alone with status 16", ahead_of_head("status 16"), "Unauthenticated (16): who",
       streams, {}, 1},
  };
  return cases;
}

void expect_endings(const std::vector<HostileCase>& table) {
  GrpcHandle handle(test_protoc());
  Runtime runtime;
  const auto& pki = tls::test_support::test_pki();
  for (const auto& c : table) {
    for (const Road road : c.roads) {
      for (const bool tls : {false, true}) {
        // Over TLS the two roads that make their channel differently: a call and reflection.
        if (tls && road != Road::Unary && road != Road::Reflection) continue;
        SCOPED_TRACE(c.name + ", " + std::string(road_name(road)) + (tls ? ", TLS" : ""));
        // A server of its own, so that no call lands on a connection an earlier row's server
        // closed, which gRPC may not have seen close yet.
        H2FrameServer server(c.script, tls ? std::optional(H2FrameServer::Tls{pki.self_signed_cert,
                                                                              pki.self_signed_key})
                                           : std::nullopt);
        const Ending ending = ending_of(handle, runtime, server, road);
        const std::string& text = ending.text;
        if (c.error.empty()) {
          EXPECT_EQ(text, "ok");
          EXPECT_EQ(std::optional(ending.messages), c.messages);
          continue;
        }
        EXPECT_NE(text, "ok");
        if (c.messages && (road == Road::ServerStream || road == Road::Bidirectional)) {
          EXPECT_EQ(ending.messages, *c.messages);
        }
        const bool says_why = text.find(c.error) != std::string::npos ||
                              std::ranges::any_of(c.or_errors, [&](const std::string& other) {
                                return text.find(other) != std::string::npos;
                              });
        EXPECT_TRUE(says_why) << text;
      }
    }
  }
}

TEST(HostileServer, EveryAnswerEndsItsCallAsAFailureThatSaysWhy) { expect_endings(hostile_cases()); }

TEST(HostileServer, TheFramesGrpcHidesFailTheirCallsSayingWhatCame) { expect_endings(frame_cases()); }

// A message announced past the receive limit, its bytes then sent without pause: the call fails
// on the announcement, and the host reads on without keeping them.
TEST(HostileServer, AMessageAnnouncedPastTheLimitFailsAtOnceAndIsNotKept) {
  GrpcHandle handle(test_protoc());
  Runtime runtime;
  constexpr std::size_t kSent = std::size_t{256} << 20;
  for (const std::uint32_t announced : {0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(announced);
    std::promise<void> all_sent;
    H2FrameServer server([&all_sent, announced](H2Peer& peer, std::uint32_t stream) {
      const std::string chunk(16384 - 9, 'x');
      peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(chunk, announced)));
      std::string frames;
      for (int i = 0; i < 64; ++i) frames += h2::data(stream, chunk);
      for (std::size_t sent = 0; sent < kSent && peer.write(frames); sent += frames.size()) {
      }
      all_sent.set_value();
      peer.close();
    });
    EXPECT_EQ(outcome(handle, runtime, server, Road::ServerStream),
              "ResourceExhausted (8): Received message larger than max (" + std::to_string(announced) +
                  " vs. 67108864)");
    all_sent.get_future().wait();
    for (const pid_t pid : grpc_host_pids()) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) EXPECT_LT(std::stoul(line.substr(6)), 96u * 1024) << line;  // kB
      }
    }
  }
}

// An answer that stops the gRPC library ends the host of its server's address and the calls it
// carried alone: a stream to another server, open at that moment, completes, and the next call
// to this server goes to a new host, on a new connection.
TEST(HostileServer, AnAnswerThatStopsTheLibraryEndsOnlyItsServersCalls) {
  Limits limits;
  limits.spare_host = false;  // each process seen is an address's
  GrpcHandle handle(test_protoc(), limits);
  Runtime runtime;
  const std::pair<std::string, Script> answers[] = {
      {":scheme: gopher", never_ended_with({":scheme", "gopher"})},
      {":method: BREW", never_ended_with({":method", "BREW"})},
      {"a -bin header that is not base64", bin_not_base64},
  };
  H2FrameServer healthy;
  auto connection = handle.connect(frame_request(healthy));
  ASSERT_TRUE(connection) << connection.error().message();
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    // The healthy stream sends a message, then waits mid-answer until the hostile call ended.
    std::promise<void> opened;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    healthy.play([&opened, released](H2Peer& peer, std::uint32_t stream) {
      peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message(kReply)));
      opened.set_value();
      released.wait();
      peer.write(h2::data(stream, h2::message(kReply)) + h2::headers(stream, h2::grpc_trailers("0"), true));
    });
    auto streaming = asio::co_spawn(runtime.context(), call_on(*connection, Road::ServerStream), asio::use_future);
    opened.get_future().wait();
    const std::vector<pid_t> before = grpc_host_pids();

    H2FrameServer hostile(answer);
    EXPECT_EQ(outcome(handle, runtime, hostile, Road::Unary), "Unavailable (14): " + kStopped);
    release.set_value();
    ASSERT_EQ(streaming.wait_for(30s), std::future_status::ready);
    const Ending ending = streaming.get();
    EXPECT_EQ(ending.text, "ok");
    EXPECT_EQ(ending.messages, 2u);

    hostile.play(answered_with(h2::grpc_trailers("0")));
    EXPECT_EQ(outcome(handle, runtime, hostile, Road::Unary), "ok");
    EXPECT_TRUE(hostile.wait_for_connections(2)) << "the next call was not made afresh";
    const std::vector<pid_t> after = grpc_host_pids();
    EXPECT_EQ(after.size(), before.size() + 1) << "the next call's host";
    EXPECT_TRUE(std::ranges::includes(after, before)) << "another server's host went too";
  }
}

// The caller's stop, while a server that never answers is asked by reflection, ends the request
// at once as cancelled (rather than at its deadline), and caches nothing.
TEST(HostileServer, AStopWhileReflectionWaitsEndsItAsCancelled) {
  GrpcHandle handle(test_protoc());
  std::promise<void> asked;
  std::once_flag once;
  const auto tell = [&] { std::call_once(once, [&] { asked.set_value(); }); };
  H2FrameServer silent([&](H2Peer&, std::uint32_t) { tell(); });
  std::stop_source stopping;
  const PoolRequest request = frame_request(silent, true);
  std::thread stopper([&, seen = asked.get_future()] {
    seen.wait();
    stopping.request_stop();
  });
  auto listed = handle.services(request, stopping.get_token());
  tell();  // lets the stopper go if the server was never asked
  stopper.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "GRPC error: Cancelled");
  EXPECT_FALSE(handle.get_pool(request.request_id, request.uri, request.proto_files));
}

// gRPC's retries are off: a call the server turns away before it began is not sent again behind
// the user's back. It fails as unavailable, and the next call, on a connection of its own, goes
// through.
TEST(HostileServer, ACallMeetingAGoawayOrARefusedStreamFailsAndTheNextGoesThrough) {
  GrpcHandle handle(test_protoc());
  Runtime runtime;
  const Script good = answered_with(h2::grpc_trailers("0"));
  struct Case {
    std::string name;
    Script script;
    std::string error;
  };
  const Case cases[] = {
      {"a refused stream",
       [](H2Peer& peer, std::uint32_t stream) { peer.write(h2::rst_stream(stream, h2::kRefusedStream)); },
       "Unavailable (14)"},
      {"a GOAWAY that names an earlier stream",
       [](H2Peer& peer, std::uint32_t) {
         peer.write(h2::goaway(0, h2::kNoError, "restarting"));
         peer.close();
       },
       "Unavailable (14)"},
  };
  H2FrameServer server(good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(outcome(handle, runtime, server, Road::Unary), "ok");
    server.play(c.script);
    const int before = server.streams();
    const std::string text = outcome(handle, runtime, server, Road::Unary);
    std::cout << c.name << ": " << text << "\n";
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(server.streams(), before + 1) << "the call was sent again";
    server.play(good);
    EXPECT_EQ(outcome(handle, runtime, server, Road::Unary), "ok");
  }
}

// ---- generated answers ----

// A random answer of frames: heads and trailers of fields good and bad, messages whole, cut,
// compressed or of the wrong length, and frames of every type on streams the client did or did
// not open, with settings, window updates, pings and HPACK no encoder would write.
class AnswerMaker : http::test_support::RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  std::string answer(std::uint32_t stream) {
    std::string out;
    const int frames = pick(1, 6);
    for (int i = 0; i < frames; ++i) out += one_frame(stream);
    if (chance(8)) out.resize(static_cast<std::size_t>(pick(0, static_cast<int>(out.size()))));  // cut anywhere
    return out;
  }

 private:

  h2::Fields fields(bool head) {
    h2::Fields out;
    if (head || chance(6)) out.emplace_back(":status", text_of({"200", "200", "200", "404", "503", "abc", "", "1000"}));
    if (head || chance(6)) {
      out.emplace_back("content-type",
                       text_of({"application/grpc", "application/grpc", "application/grpc+proto", "text/html", ""}));
    }
    const int more = pick(0, 4);
    for (int i = 0; i < more; ++i) {
      switch (pick(0, 9)) {
        case 0:
        case 1:
          out.emplace_back("grpc-status", text_of({"0", "2", "5", "13", "16", "17", "99", "-1", "4294967296", "abc",
                                                   "", " 0", "0x1", "1e3"}));
          break;
        case 2: out.emplace_back("grpc-message", chance(4) ? bytes(20) : text_of({"plain", "%zz", "%", "%e2%82"})); break;
        case 3: out.emplace_back("grpc-encoding", text_of({"gzip", "identity", "deflate", "bogus", ""})); break;
        case 4: out.emplace_back("x-data-bin", chance(4) ? bytes(8) : text_of({"aGk=", "!!!", "a", ""})); break;
        case 5: out.emplace_back(text_of({"X-Upper", ":path", ":authority", "", "te", "connection"}), "v"); break;
        case 6: out.emplace_back("grpc-status-details-bin", bytes(16)); break;
        case 7: out.emplace_back("x-other", bytes(12)); break;
        case 8: out.emplace_back("grpc-accept-encoding", text_of({"gzip", "zzz", ""})); break;
        default: out.emplace_back(bytes(6), bytes(6)); break;
      }
    }
    return out;
  }

  std::string message() {
    const std::string body = chance(2) ? kReply : bytes(40);
    std::optional<std::uint32_t> length;
    if (chance(4)) length = static_cast<std::uint32_t>(pick(0, 200));
    if (chance(12)) length = 0xffffffffu;
    const auto flag = static_cast<std::uint8_t>(chance(5) ? one_of({1, 2, 255}) : 0);
    std::string out = h2::message(body, length, flag);
    if (chance(6)) out.resize(static_cast<std::size_t>(pick(0, static_cast<int>(out.size()))));
    return out;
  }

  std::uint32_t stream_of(std::uint32_t stream) {
    if (!chance(6)) return stream;
    return one_of<std::uint32_t>({0, stream + 2, stream + 1, 0x7fffffff});
  }

  std::string one_frame(std::uint32_t stream) {
    std::string payload;
    switch (pick(0, 15)) {
      case 0:
      case 1:
      case 2: {
        std::string block = h2::header_block(fields(true));
        std::uint8_t flags = h2::kEndHeaders;
        if (chance(3)) flags |= h2::kEndStream;
        if (chance(10)) flags = static_cast<std::uint8_t>(pick(0, 255));
        if (chance(8)) block = bytes(30);  // HPACK no encoder writes (indexes past the tables, ...)
        return h2::frame(h2::kHeaders, flags, stream_of(stream), block);
      }
      case 3:
      case 4: {
        const auto flags = static_cast<std::uint8_t>(chance(8) ? h2::kEndStream : h2::kEndHeaders | h2::kEndStream);
        return h2::frame(h2::kHeaders, flags, stream_of(stream), h2::header_block(fields(false)));
      }
      case 5:
      case 6:
      case 7: {
        auto flags = static_cast<std::uint8_t>(chance(4) ? h2::kEndStream : 0);
        std::string body = message();
        if (chance(10)) {
          flags |= h2::kPadded;
          body = std::string(1, static_cast<char>(pick(0, 255))) + body;  // the pad's length, often too long
        }
        return h2::frame(h2::kData, flags, stream_of(stream), body);
      }
      case 8:
        h2::put32(payload, static_cast<std::uint32_t>(pick(0, 15)));
        return h2::frame(h2::kRstStream, 0, stream_of(stream), payload);
      case 9:
        return h2::goaway(one_of<std::uint32_t>({0, stream, stream + 2}), static_cast<std::uint32_t>(pick(0, 13)),
                          bytes(8));
      case 10: {
        const int settings = pick(0, 3);
        for (int i = 0; i < settings; ++i) {
          const auto id = static_cast<std::uint16_t>(pick(0, 9));
          payload.push_back(static_cast<char>(id >> 8));
          payload.push_back(static_cast<char>(id & 0xff));
          h2::put32(payload,
                    one_of<std::uint32_t>({0, 1, 2, 16383, 16384, 65535, 0x7fffffff, 0x80000000u, 0xffffffffu}));
        }
        if (chance(8)) payload += bytes(3);  // not a multiple of six
        return h2::frame(h2::kSettings, chance(8) ? h2::kAck : 0, chance(10) ? stream : 0, payload);
      }
      case 11:
        h2::put32(payload, one_of<std::uint32_t>({0, 1, 65535, 0x7fffffff, 0x80000000u}));
        return h2::frame(h2::kWindowUpdate, 0, one_of<std::uint32_t>({0, stream, stream + 2}), payload);
      case 12:
        return h2::frame(h2::kPing, chance(2) ? h2::kAck : 0, chance(10) ? stream : 0, bytes(chance(4) ? 12 : 8));
      case 13:
        h2::put32(payload, stream + 1);
        payload += h2::header_block({{":method", "GET"}, {":path", "/"}});
        return h2::frame(h2::kPushPromise, h2::kEndHeaders, stream, payload);
      case 14:
        return h2::frame(h2::kContinuation, chance(2) ? h2::kEndHeaders : 0, stream_of(stream),
                         h2::header_block(fields(false)));
      default:
        return h2::frame(static_cast<std::uint8_t>(one_of({int{h2::kPriority}, 10, 11, 0xff})),
                         static_cast<std::uint8_t>(pick(0, 255)), stream_of(stream), bytes(10));
    }
  }

};

// Runs of generated answers, the connection closed after each (which ends what it left open),
// on every road in turn; each ends its call, and the process lives. QUIB_GRPC_ANSWER_RUNS and
// QUIB_GRPC_ANSWER_SEED make a longer or another run. Runs from seeds 1 to 40,000 met two answers
// that still abort the process inside gRPC 1.51 (seed 14,202 on a server stream is one): a
// header block never ended that holds `:scheme` or `:method` with a value gRPC does not know, which
// its encoder aborts on, with no line in its log, as it counts the headers of a call that ended
// with trailers alone.
TEST(HostileServer, GeneratedAnswersEndTheirCallsAndNeverTheProcess) {
  const auto [runs, first_seed] = http::test_support::generated_runs("QUIB_GRPC_ANSWER", 300);
  GrpcHandle handle(test_protoc());
  Runtime runtime;
  H2FrameServer server([](H2Peer&, std::uint32_t) {});
  const Road roads[] = {Road::Unary, Road::ServerStream, Road::ClientStream, Road::Bidirectional, Road::Reflection};
  std::map<std::string, int> endings;
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    const std::uint32_t run_seed = first_seed + static_cast<std::uint32_t>(run);
    server.play([run_seed](H2Peer& peer, std::uint32_t stream) {
      AnswerMaker maker(run_seed);
      peer.write(maker.answer(stream));
      peer.close();
    });
    const Road road = roads[static_cast<std::size_t>(run) % std::size(roads)];
    SCOPED_TRACE("seed " + std::to_string(run_seed) + ", " + std::string(road_name(road)));
    const std::string text = outcome(handle, runtime, server, road);
    ++endings[text.substr(0, text.find(':'))];
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << runs << " generated answers (seeds from " << first_seed << ") in " << took.count() << " ms, ended as:\n";
  for (const auto& [ending, count] : endings) std::cout << "  " << count << "  " << ending << "\n";
}

// ---- a cancel while the channel connects ----

// A server that takes the connection and never answers the preface (nor a TLS hello): the
// channel waits to connect, and a cancel then ends the call at once, not at the connect's time
// limit.
TEST(HostileServer, ACancelWhileTheChannelConnectsEndsTheCallAtOnce) {
  GrpcHandle handle(test_protoc());
  Runtime runtime;
  const auto& pki = tls::test_support::test_pki();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    H2FrameServer silent({}, tls ? std::optional(H2FrameServer::Tls{pki.self_signed_cert, pki.self_signed_key})
                                 : std::nullopt);
    auto connection = handle.connect(frame_request(silent));
    ASSERT_TRUE(connection) << connection.error().message();
    // The call and its cancel on one strand: a cancellation signal is not for two threads.
    auto strand = asio::make_strand(runtime.context());
    asio::cancellation_signal cancel;
    auto calling = asio::co_spawn(strand, call_on(*connection, Road::Unary),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(silent.wait_for_connections(1)) << "the call never connected";
    const auto cancelled = std::chrono::steady_clock::now();
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(calling.wait_for(30s), std::future_status::ready) << "the cancelled call did not end";
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_THROW(calling.get(), boost::system::system_error);
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

}  // namespace
}  // namespace quib::grpc
