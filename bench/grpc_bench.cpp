// Unary gRPC calls to an echo server in this process, three ways, in turns of 100 calls so that
// the machine's mood is shared:
//
//   stub     grpc::GenericStub's unary call on one channel, the request encoded beforehand and
//            the answer left as bytes: the gRPC library alone.
//   library  the call path of cmd_grpc_go's call task without its records: the request's JSON
//            text encoded through the descriptor pool, the call on the connection's channel, the
//            answer written as JSON text (GrpcClientConnection::unary, message_to_json).
//   command  cmd_grpc_go in process, to the call's closed record: the request and its settings
//            read, rendered, its metadata gathered, the connection record written (history
//            pruned), the pool taken from the cache, the call, its five events and the record
//            closed, each write a transaction of its own.
//
// Then server streams of MESSAGES replies from the same server, in turns:
//
//   stream stub     the generated stub's reader, each reply decoded into its message.
//   stream command  cmd_grpc_go of a server-streaming request to its closed record, every reply
//                   an event.
//
//   quib_grpc_bench [CALLS] [MESSAGES] [STREAMS]   CALLS (10,000) unary calls each way, STREAMS
//                   (6) streams of MESSAGES (20,000) each way; prints the time per call and
//                   messages per second of each and their ratios to the stub.
//   quib_grpc_bench link TARGET [TURNS]   over the link to TARGET, a plain client (gRPC's default
//                   channel) beside cmd_grpc_go: server streams of 1 KiB and of 64 KiB replies
//                   and 4 MB unary calls, TURNS (3) each way (bench/grpc_link_bench.sh).
//   quib_grpc_bench serve   serves the echo server on a free port, printed on the first line,
//                   until killed (for bench/stream_kill_check.sh and stream_memory.sh); a line
//                   "wrote N of B bytes" follows each stream's end.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <algorithm>
#include <string_view>
#include <vector>
#include <string>

#include "grpctest/echo.grpc.pb.h"
#include "quib/app_client/app.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/models/recording.hpp"
#include "quib/shell/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace app_client = quib::app_client;
namespace codec = quib::codec;
namespace shell = quib::shell;
namespace qgrpc = quib::grpc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTurn = 100;
constexpr std::string_view kRequestJson = R"({"text": "hello", "big": 42})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "grpc_bench: %s\n", what.c_str());
  std::abort();
}

class EchoService final : public quib::test::Echo::Service {
  ::grpc::Status Say(::grpc::ServerContext*, const quib::test::EchoRequest* request,
                     quib::test::EchoReply* reply) override {
    reply->set_text(request->text());
    reply->set_big(request->big());
    return ::grpc::Status::OK;
  }
  // `big` replies numbered from 0, as fast as the client takes them; a text "@N" makes each
  // reply's text N bytes (bench/stream_memory.sh), so a large reply needs no large request.
  // Serving, it prints how many writes completed once a stream ends: what its client may hold
  // beyond what it stored.
  ::grpc::Status Count(::grpc::ServerContext* context, const quib::test::EchoRequest* request,
                       ::grpc::ServerWriter<quib::test::EchoReply>* writer) override {
    quib::test::EchoReply reply;
    const std::string& text = request->text();
    reply.set_text(text.starts_with('@') ? std::string(std::stoull(text.substr(1)), 'x') : text);
    std::int64_t written = 0;
    for (std::int64_t i = 0; i < request->big() && !context->IsCancelled(); ++i) {
      reply.set_big(i);
      if (!writer->Write(reply)) break;
      ++written;
    }
    if (report_written) {
      std::printf("wrote %lld of %zu bytes\n", static_cast<long long>(written), reply.ByteSizeLong());
      std::fflush(stdout);
    }
    return ::grpc::Status::OK;
  }

 public:
  bool report_written = false;
};

// The stream floor: the generated stub's blocking reader.
std::int64_t stub_stream(::grpc::Channel& channel, std::int64_t messages) {
  auto stub = quib::test::Echo::NewStub(std::shared_ptr<::grpc::Channel>(&channel, [](::grpc::Channel*) {}));
  ::grpc::ClientContext context;
  quib::test::EchoRequest request;
  request.set_text("hello");
  request.set_big(messages);
  auto reader = stub->Count(&context, request);
  quib::test::EchoReply reply;
  std::int64_t read = 0;
  while (reader->Read(&reply)) ++read;
  if (!reader->Finish().ok() || read != messages) die("a stub stream failed");
  return read;
}

// The gRPC library alone: a blocking wait on the callback API's unary call.
class StubSide {
 public:
  explicit StubSide(const std::string& target)
      : channel_(::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials())), stub_(channel_) {
    quib::test::EchoRequest request;
    request.set_text("hello");
    request.set_big(42);
    const std::string bytes = request.SerializeAsString();
    ::grpc::Slice slice(bytes.data(), bytes.size());
    request_ = ::grpc::ByteBuffer(&slice, 1);
  }
  void call() {
    ::grpc::ClientContext context;
    ::grpc::ByteBuffer response;
    std::promise<::grpc::Status> done;
    stub_.UnaryCall(&context, "/quib.test.Echo/Say", ::grpc::StubOptions(), &request_, &response,
                    [&done](::grpc::Status status) { done.set_value(std::move(status)); });
    if (!done.get_future().get().ok()) die("a stub call failed");
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
  ::grpc::ByteBuffer request_;

 public:
  ::grpc::Channel& channel() { return *channel_; }
};

fs::path temp_dir() {
  auto dir = fs::temp_directory_path() / ("quib-grpc-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

qgrpc::ProtocPaths protoc() {
  const fs::path program_dir = fs::path(QUIB_PROGRAM).parent_path();
  return {program_dir / "vendored/protoc/include", program_dir / "vendored/protoc/quibprotoc"};
}

const fs::path kEchoProto = fs::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";

// The application with its set-up, an empty plugin directory and one stored request.
struct Application {
  Application(const std::string& url, std::int64_t stream_messages)
      : dir(temp_dir()), app(shell::App::create({dir.string(), (dir / "logs").string(), ""})) {
    fs::create_directories(dir / "plugins");
    app.add_addon(app_client::window_addon());
    app.add_addon(app_client::models_db_addon());
    app.add_addon(app_client::plugins_ext::plugins_addon(
        app_client::plugins_ext::PluginPaths{dir / "plugins", dir / "installed-plugins", QUIB_NODE,
                                             fs::path(QUIB_SOURCE_DIR) / "plugin-runtime/index.cjs"}));
    app.set_setup(app_client::app_setup);
    app.set_invoke_handler(app_client::app_commands::handle_invoke);
    app.manage_shared(std::make_shared<qgrpc::GrpcHandle>(protoc()));
    if (auto built = app.build(); !built) die(built.error());
    shell::WindowConfig config;
    config.label = "main_0";
    config.focus = false;  // a focus gain would start the background checks, which call out
    window = *app.create_window(config);
    workspace =
        codec::Json::parse(rpc("models_upsert", {{"model", {{"model", "workspace"}, {"name", "W"}}}}))
            .get<std::string>();
    target = url;
    request_id = store("Say", std::string(kRequestJson));
    stream_id = store("Count", R"({"text": "hello", "big": )" + std::to_string(stream_messages) + "}");
  }
  // A stored request of the echo server's METHOD with the message MESSAGE; its id.
  std::string store(const std::string& method, const std::string& message) {
    return codec::Json::parse(rpc("models_upsert", {{"model",
                                                     {{"model", "grpc_request"},
                                                      {"workspaceId", workspace},
                                                      {"name", method},
                                                      {"url", target},
                                                      {"service", "quib.test.Echo"},
                                                      {"method", method},
                                                      {"message", message}}}}))
        .get<std::string>();
  }
  ~Application() {
    app.shutdown();
    fs::remove_all(dir);
  }

  std::string rpc(const char* command, codec::Json args) {
    const auto& router = app.state<app_client::app_commands::Router>();
    auto future = asio::co_spawn(app.runtime().executor(),
                                 app_client::app_commands::rpc(*window, router, command, args), asio::use_future);
    auto reply = future.get();
    if (!reply) die(std::string(command) + ": " + reply.error());
    return *reply;
  }

  // One cmd_grpc_go to its closed record; the connection's id.
  std::string call(const std::string& id) {
    const std::string reply =
        rpc("cmd_grpc_go", {{"requestId", id}, {"protoFiles", codec::Json::array({kEchoProto.string()})}});
    if (!app.state<app_client::GrpcCallService>().tasks->wait_idle(Clock::now() + 300s)) die("a call did not end");
    return codec::Json::parse(reply).get<std::string>();
  }
  void call() { (void)call(request_id); }

  // The server messages a call stored.
  std::int64_t server_messages(const std::string& connection_id) {
    const auto events = codec::Json::parse(rpc("models_grpc_events", {{"connectionId", connection_id}}));
    std::int64_t received = 0;
    for (const auto& event : events) received += event["eventType"] == "server_message" ? 1 : 0;
    return received;
  }

  fs::path dir;
  shell::App app;
  std::optional<shell::Window> window;
  std::string workspace;
  std::string target;  // the server's address the requests name
  std::string request_id;
  std::string stream_id;
};

asio::awaitable<std::string> library_call(qgrpc::GrpcClientConnection* connection) {
  auto calling = connection->unary("quib.test.Echo", "Say", std::string(kRequestJson), {}, {});
  auto response = co_await std::move(calling);
  if (!response) die("a library call failed: " + response.error().message());
  auto json = connection->message_to_json("quib.test.EchoReply", response->message, {});
  if (!json) die("a library answer did not convert: " + json.error().message());
  co_return std::move(*json);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// A recorded stream's floor: what the JSON conversion and the store's writes of the same rows
// do alone, with no network. The replies' bytes are made beforehand; each is converted as the
// recorder converts it, and the events are stored in runs as it stores them (256, or 8 MiB of
// texts, a transaction each), under a connection record of their own.
class StreamFloor {
 public:
  StreamFloor(Application& application, const std::string& target, const std::string& request_id)
      : application_(application), handle_(protoc()) {
    auto connected =
        handle_.connect(qgrpc::PoolRequest{"gr_floor", "http://" + target, {kEchoProto}, {}, 0, true, {}});
    if (!connected) die(connected.error().message());
    connection_.emplace(std::move(*connected));
    quib::models::GrpcRequest request;
    request.id = request_id;
    request.workspace_id = application.workspace;
    request.url = target;
    auto created = quib::models::create_grpc_connection(query_manager(), request, "main_0");
    if (!created) die(created.error().message());
    base_.workspace_id = application.workspace;
    base_.request_id = request_id;
    base_.connection_id = created->id;
  }

  // The bytes of `messages` replies of `text`, made before they are timed.
  void prepare(const std::string& text, std::int64_t messages) {
    quib::test::EchoReply reply;
    reply.set_text(text);
    replies_.clear();
    for (std::int64_t i = 0; i < messages; ++i) {
      reply.set_big(i);
      replies_.push_back(reply.SerializeAsString());
    }
  }

  // Converts and stores the prepared replies.
  void run() {
    const std::vector<std::string>& replies = replies_;
    const quib::models::GrpcEventRecorder recorder(query_manager(), base_, "main_0");
    for (std::size_t i = 0; i < replies.size();) {
      auto run = recorder.holding();
      std::size_t texts = 0;
      for (std::size_t taken = 0; i < replies.size() && taken < 256 && texts < app_client::GrpcCallService::kStreamRunBytes;
           ++i, ++taken) {
        auto json = connection_->message_to_json("quib.test.EchoReply", replies[i], {});
        if (!json) die(json.error().message());
        texts += json->size();
        run.hold_server_message(std::move(*json));
      }
      if (auto stored = run.write_held(); !stored) die(stored.error().message());
    }
  }

 private:
  quib::models::QueryManager& query_manager() { return app_client::query_manager_state(application_.app); }

  Application& application_;
  qgrpc::GrpcHandle handle_;
  std::optional<qgrpc::GrpcClientConnection> connection_;
  quib::models::GrpcEvent base_;
  std::vector<std::string> replies_;
};

// Over a link to TARGET (bench/grpc_link_bench.sh puts a delaying relay before the server): a
// plain client (a channel with gRPC's defaults, the generated stub) beside cmd_grpc_go, in
// turns, for server streams of 1 KiB and 64 KiB replies and a unary call of 4 MB each way; and
// beside them the recorded stream's floor (StreamFloor).
int over_link(const std::string& target, int turns) {
  auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
  auto stub = quib::test::Echo::NewStub(channel);
  Application application(target, 1);
  const auto seconds = [](auto&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  struct Stream {
    std::size_t bytes;
    std::int64_t messages;
  };
  for (const Stream stream : {Stream{1024, 16'384}, Stream{65'536, 512}}) {
    const std::string text(stream.bytes, 'k');
    const std::string id =
        application.store("Count", R"({"text": ")" + text + R"(", "big": )" + std::to_string(stream.messages) + "}");
    const auto plain = [&] {
      ::grpc::ClientContext context;
      quib::test::EchoRequest request;
      request.set_text(text);
      request.set_big(stream.messages);
      auto reader = stub->Count(&context, request);
      quib::test::EchoReply reply;
      std::int64_t read = 0;
      while (reader->Read(&reply)) ++read;
      if (!reader->Finish().ok() || read != stream.messages) die("a plain stream failed");
    };
    // Timed to the closed record; its messages are counted after the clock stops, as reading
    // them all back is no part of recording them.
    std::vector<std::string> connections;
    const auto command = [&] { connections.push_back(application.call(id)); };
    StreamFloor floor(application, target, id);
    floor.prepare(text, stream.messages);
    const auto alone = [&] { floor.run(); };
    const double megabytes = static_cast<double>(stream.bytes) * static_cast<double>(stream.messages) / 1e6;
    std::vector<double> plain_rates, command_rates, floor_rates;
    for (int turn = 0; turn < turns; ++turn) {
      if (turn % 2 == 0) {
        plain_rates.push_back(megabytes / seconds(plain));
        command_rates.push_back(megabytes / seconds(command));
        floor_rates.push_back(megabytes / seconds(alone));
      } else {
        floor_rates.push_back(megabytes / seconds(alone));
        command_rates.push_back(megabytes / seconds(command));
        plain_rates.push_back(megabytes / seconds(plain));
      }
    }
    for (const std::string& connection : connections) {
      if (application.server_messages(connection) != stream.messages) die("a recorded stream lost messages");
    }
    std::printf("server streams of %lld replies of %zu bytes, %d each way, medians (range)\n",
                static_cast<long long>(stream.messages), stream.bytes, turns);
    std::printf("  plain client  %7.2f MB/s  (%.2f-%.2f)\n", median(plain_rates), *std::ranges::min_element(plain_rates),
                *std::ranges::max_element(plain_rates));
    std::printf("  recorded      %7.2f MB/s  (%.2f-%.2f)  %.2fx the plain client\n", median(command_rates),
                *std::ranges::min_element(command_rates), *std::ranges::max_element(command_rates),
                median(command_rates) / median(plain_rates));
    std::printf("  floor         %7.2f MB/s  (%.2f-%.2f)  the recorded stream at %.2fx it\n", median(floor_rates),
                *std::ranges::min_element(floor_rates), *std::ranges::max_element(floor_rates),
                median(command_rates) / median(floor_rates));
    std::fflush(stdout);
  }

  const std::string text(4'000'000, 'k');
  const std::string id = application.store("Say", R"({"text": ")" + text + R"(", "big": 1})");
  const auto plain = [&] {
    ::grpc::ClientContext context;
    quib::test::EchoRequest request;
    request.set_text(text);
    quib::test::EchoReply reply;
    if (!stub->Say(&context, request, &reply).ok() || reply.text().size() != text.size()) die("a plain call failed");
  };
  const auto command = [&] { (void)application.call(id); };
  std::vector<double> plain_times, command_times;
  for (int turn = 0; turn < turns; ++turn) {
    plain_times.push_back(seconds(plain) * 1000);
    command_times.push_back(seconds(command) * 1000);
  }
  std::printf("unary calls of 4 MB each way, %d each, medians (range)\n", turns);
  std::printf("  plain client  %7.0f ms  (%.0f-%.0f)\n", median(plain_times), *std::ranges::min_element(plain_times),
              *std::ranges::max_element(plain_times));
  std::printf("  recorded      %7.0f ms  (%.0f-%.0f)  %.2fx the plain client\n", median(command_times),
              *std::ranges::min_element(command_times), *std::ranges::max_element(command_times),
              median(command_times) / median(plain_times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "link") {
    spdlog::set_level(spdlog::level::warn);
    return over_link(argv[2], argc > 3 ? std::stoi(argv[3]) : 3);
  }
  const bool serve = argc > 1 && std::string_view(argv[1]) == "serve";
  const int calls = argc > 1 && !serve ? std::stoi(argv[1]) : 10'000;
  const std::int64_t messages = argc > 2 ? std::stoll(argv[2]) : 20'000;
  const int streams = argc > 3 ? std::stoi(argv[3]) : 6;
  spdlog::set_level(std::getenv("QUIB_BENCH_LOG") ? spdlog::level::debug : spdlog::level::warn);

  EchoService echo;
  echo.report_written = serve;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&echo);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) die("the echo server did not start");
  const std::string target = "127.0.0.1:" + std::to_string(port);
  if (serve) {
    std::printf("%d\n", port);
    std::fflush(stdout);
    server->Wait();
    return 0;
  }

  StubSide stub(target);
  Application application(target, messages);
  qgrpc::GrpcHandle handle(protoc());
  auto connection = handle.connect(qgrpc::PoolRequest{"gr_bench", "http://" + target, {kEchoProto}, {}, 0, true, {}});
  if (!connection) die(connection.error().message());

  // Warm every side up: the channels connect and the command's pool is compiled.
  for (int i = 0; i < 20; ++i) {
    stub.call();
    (void)asio::co_spawn(application.app.runtime().executor(), library_call(&*connection), asio::use_future).get();
    application.call();
  }

  double stub_ms = 0, library_ms = 0, command_ms = 0;
  const auto timed = [](auto&& work) {
    const auto start = Clock::now();
    for (int i = 0; i < kTurn; ++i) work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const auto run_stub = [&] { stub_ms += timed([&] { stub.call(); }); };
  const auto run_library = [&] {
    library_ms += timed([&] {
      (void)asio::co_spawn(application.app.runtime().executor(), library_call(&*connection), asio::use_future).get();
    });
  };
  const auto run_command = [&] { command_ms += timed([&] { application.call(); }); };
  for (int turn = 0; turn * kTurn < calls; ++turn) {
    switch (turn % 3) {
      case 0:
        run_stub(), run_library(), run_command();
        break;
      case 1:
        run_library(), run_command(), run_stub();
        break;
      default:
        run_command(), run_stub(), run_library();
        break;
    }
  }
  const int made = ((calls + kTurn - 1) / kTurn) * kTurn;
  const double stub_us = stub_ms * 1000 / made, library_us = library_ms * 1000 / made,
               command_us = command_ms * 1000 / made;
  std::printf("%d unary calls each way\n", made);
  std::printf("  stub     %8.1f us per call\n", stub_us);
  std::printf("  library  %8.1f us per call  (%.2fx the stub)\n", library_us, library_us / stub_us);
  std::printf("  command  %8.1f us per call  (%.2fx the stub)\n", command_us, command_us / stub_us);

  // Server streams, the two sides in turns.
  std::vector<double> stub_rates, command_rates;
  const auto rate = [&](auto&& work) {
    const auto start = Clock::now();
    work();
    return static_cast<double>(messages) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int i = 0; i < streams; ++i) {
    const auto stream_stub = [&] { stub_rates.push_back(rate([&] { (void)stub_stream(stub.channel(), messages); })); };
    const auto stream_command = [&] {
      std::string id;
      command_rates.push_back(rate([&] { id = application.call(application.stream_id); }));
      if (const auto got = application.server_messages(id); got != messages) {
        die("a stream stored " + std::to_string(got) + " of " + std::to_string(messages) + " messages");
      }
    };
    if (i % 2 == 0) {
      stream_stub(), stream_command();
    } else {
      stream_command(), stream_stub();
    }
  }
  const double stub_rate = median(stub_rates), command_rate = median(command_rates);
  std::printf("%d server streams of %lld messages each way, medians\n", streams, static_cast<long long>(messages));
  std::printf("  stream stub     %9.0f messages/s\n", stub_rate);
  std::printf("  stream command  %9.0f messages/s  (%.3f of the stub)\n", command_rate, command_rate / stub_rate);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}
