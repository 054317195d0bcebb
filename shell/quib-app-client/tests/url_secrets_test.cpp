// No URL password or query secret reaches a log line or an error text: every path that logs or
// reports a URL is fed one holding both (WebSocket, gRPC reflection and call, HTTP sends, imports,
// the plugin registry, deep links), against a closed port or a real server on 127.0.0.1, with
// every logger of the program heard. The records a send or connection keeps of its own request
// (its URL as the user wrote it) are the user's data and are not looked at.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/lookups.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using http::test_support::Request;
using http::test_support::Server;
using http::test_support::reply;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Hunter2Pw";
constexpr std::string_view kToken = "Sekrit111";

// Every library's logger clones the default logger on first use and so shares its sinks: a
// distributing sink put in front of them before main hears every logger of the program.
spdlog::sinks::dist_sink_mt& every_logger() {
  static const auto sink = [] {
    const auto logger = spdlog::default_logger();
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>(logger->sinks());
    logger->sinks() = {dist};
    return dist;
  }();
  return *sink;
}
[[maybe_unused]] const bool kEveryLoggerHeard = (every_logger(), true);

// The lines every logger writes while it lives.
class HeardLines {
 public:
  HeardLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)) { every_logger().add_sink(sink_); }
  ~HeardLines() { every_logger().remove_sink(sink_); }
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A URL of `scheme` on 127.0.0.1 with a password and a secret query value.
std::string secret_url(std::string_view scheme, std::uint16_t port, std::string_view path) {
  return fmt::format("{}://alice:{}@127.0.0.1:{}{}?token={}", scheme, kPassword, port, path, kToken);
}

class UrlSecrets : public ::testing::Test {
 protected:
  UrlSecrets()
      : server_([](const Request& r) {
          if (r.target.starts_with("/plain")) return reply("nothing to import here");
          return reply("", 404);
        }) {
    const std::filesystem::path program_dir = std::filesystem::path(QUIB_PROGRAM).parent_path();
    app().manage_shared(std::make_shared<grpc::GrpcHandle>(
        grpc::ProtocPaths{program_dir / "vendored/protoc/include", program_dir / "vendored/protoc/quibprotoc"}));
    app().state<plugins_ext::PluginRegistry>().base_url =
        fmt::format("http://alice:{}@127.0.0.1:{}/api/v1/plugins", kPassword, server_.port());
    app().add_addon(deep_link_addon({"quib"}));
    app().set_dialog_presenter([](const shell::MessageDialog&) { return true; });
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  }

  shell::App& app() { return fixture_.app(); }

  std::string add(const std::string& kind, Json fields) {
    fields.update({{"model", kind}, {"workspaceId", workspace_}, {"name", "R"}});
    return new_id(*client_, fields);
  }

  // The reply, or the error text as the caller gets it.
  std::expected<Json, std::string> call(const std::string& command, const Json& args) {
    auto answer = client_->rpc(command, args.dump());
    if (!answer) return std::unexpected(answer.error());
    return Json::parse(*answer);
  }
  std::string error_of(const std::string& command, const Json& args) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer) << command << " succeeded";
    return answer ? "" : answer.error();
  }
  // The error a command's record tells (or its own error, when it fails).
  std::vector<std::string> record_error(const std::string& command, const Json& args) {
    auto record = call(command, args);
    if (!record) return {record.error()};
    return {record->value("error", std::string("<no error>"))};
  }

  // The call's record once closed (waiting up to 10 s).
  models::GrpcConnection closed_call(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      auto db = query_manager_db(app());
      if (!db) break;
      auto found = models::get_grpc_connection(*db, id);
      if (found && found->state == models::GrpcConnectionState::Closed) return *found;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "connection " << id << " did not close";
    return {};
  }

  // The log once `line` is in it (waiting up to 10 s): for work that answers nobody.
  static std::string heard_once(const HeardLines& heard, std::string_view line) {
    for (int i = 0; i < 400; ++i) {
      if (std::string text = heard.text(); text.find(line) != std::string::npos) return text;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "never logged: " << line;
    return heard.text();
  }

  Server server_;
  AppFixture fixture_;
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
};

TEST_F(UrlSecrets, NoPathLogsOrReportsThePasswordOrTheQueryOfAUrl) {
  const std::uint16_t port = server_.port();
  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  // Each path runs once and gives the texts its caller is shown; `expected` is a part of the
  // log or of those texts that shows the URL was named there, masked.
  struct Row {
    std::string name;
    std::function<std::vector<std::string>(const HeardLines&)> run;
    std::string expected;
  };
  const Row rows[] = {
      {"websocket connect",
       [&](const HeardLines&) {
         return record_error("cmd_ws_connect",
                             {{"requestId", add("websocket_request", {{"url", secret_url("ws", 1, "/x")}})}});
       },
       "Connecting to WS ws://alice:***@127.0.0.1:1/x"},
      {"grpc reflect",
       [&](const HeardLines&) {
         const std::string id = add("grpc_request", {{"url", secret_url("http", 1, "/x")}});
         return std::vector{error_of("cmd_grpc_reflect", {{"requestId", id}, {"protoFiles", Json::array()}})};
       },
       "at http://alice:***@127.0.0.1:1/x?token=***"},
      {"grpc call",
       [&](const HeardLines&) {
         const std::string id = add("grpc_request", {{"url", secret_url("http", 1, "/x")},
                                                     {"service", "quib.test.Echo"},
                                                     {"method", "Say"}});
         auto started = call("cmd_grpc_go", {{"requestId", id}, {"protoFiles", {echo_proto.string()}}});
         if (!started) return std::vector{started.error()};
         const auto connection = closed_call(started->get<std::string>());
         std::vector<std::string> shown{connection.error.value_or("")};
         auto events = call("models_grpc_events", {{"connectionId", started->get<std::string>()}});
         for (const Json& event : events.value_or(Json::array())) {
           // The timeline names the URL as the request has it, its password aside.
           if (event["eventType"] == "connection_start") {
             EXPECT_EQ(event["content"], fmt::format("Connecting to http://alice:***@127.0.0.1:1/x?token={}", kToken));
           } else {
             shown.push_back(event.dump());
           }
         }
         return shown;
       },
       "Unavailable"},
      {"stored http send",
       [&](const HeardLines&) {
         return record_error("cmd_send_http_request",
                             {{"requestId", add("http_request", {{"url", secret_url("http", 1, "/x")}})}});
       },
       "Failed to connect"},
      {"unsaved http send with an invalid URL",
       [&](const HeardLines&) {
         const Json request = {{"model", "http_request"}, {"workspaceId", workspace_},
                               {"url", fmt::format("http://alice:{}@exa mple.com/?token={}", kPassword, kToken)}};
         return record_error("cmd_send_ephemeral_request", {{"request", request}});
       },
       "invalid URL http://alice:***@exa mple.com/?token=***"},
      {"import, nobody listens",
       [&](const HeardLines&) {
         return std::vector{error_of("cmd_import_data", {{"filePaths", Json::array()},
                                                          {"urls", {secret_url("http", 1, "/x")}},
                                                          {"destination", {{"type", "new_workspace"}}}})};
       },
       "Failed to fetch http://alice:***@127.0.0.1:1/x?token=***: "},
      {"import, not found",
       [&](const HeardLines&) {
         return std::vector{error_of("cmd_detect_import_source", {{"url", secret_url("http", port, "/missing")}})};
       },
       fmt::format("Failed to fetch http://alice:***@127.0.0.1:{}/missing?token=***: responded with 404 Not Found",
                   port)},
      {"import, nothing importable",
       [&](const HeardLines&) {
         return std::vector{error_of("cmd_import_data", {{"filePaths", Json::array()},
                                                          {"urls", {secret_url("http", port, "/plain")}},
                                                          {"destination", {{"type", "new_workspace"}}}})};
       },
       fmt::format("Unable to import http://alice:***@127.0.0.1:{}/plain?token=***: ", port)},
      {"plugin registry",
       [&](const HeardLines&) { return std::vector{error_of("cmd_plugins_install", {{"name", "nope"}})}; },
       fmt::format("404 Not Found response to http://alice:***@127.0.0.1:{}/api/v1/plugins/nope", port)},
      {"deep link import",
       [&](const HeardLines& heard) {
         const std::string link = "quib://import-data?url=" + secret_url("http", 1, "/x") + "&name=Secret";
         (void)app().emit_all(kDeepLinkEvent, Json::array({link}).dump());
         (void)heard_once(heard, "Failed to handle deep link");
         return std::vector<std::string>{};
       },
       "Failed to handle deep link quib://import-data?url=***&name=***: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HeardLines heard;
    const std::vector<std::string> shown = row.run(heard);
    std::string all = heard.text();
    for (const auto& text : shown) all += "\n" + text;
    EXPECT_NE(all.find(row.expected), std::string::npos) << all;
    EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
    EXPECT_EQ(all.find(kToken), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace quib::app_client
