// The `quib` program stopped while sends stream their bodies, as a process: SIGTERM cancels the
// sends, the program ends within seconds and each record is closed with the bytes received;
// after a SIGKILL the next start closes the records left open with the interrupted error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quib/codec/json.hpp"

#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/recording.hpp"
#include "program_fixture.hpp"
#include "quib/shell/ipc.hpp"
#include "support/test_server.hpp"


namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the program as a child process, ends it by signal in the middle of HTTP sends, and judges
// the outcome by what is left in its database and body files. Each test first starts the sends and
// waits for bytes on disk, then signals the child and reaps it, and only then opens the database.
// The process id in `running_` links these steps and goes back to 0 once the child has been
// reaped. The request's id, handed back by the first step, finds the records at the end.
class SendShutdownTest : public test_support::ProgramFixture {
 protected:
  // Starts the program and `sends` stored sends of `url`, and waits until each body file holds
  // some of its body. Gives the request's id.
  std::string start_streaming_sends(const std::string& url, int sends) {
    auto info = start_app();
    EXPECT_TRUE(info) << read_file(dir_ / "app.err");
    // GoogleTest's ASSERT macros need a function returning void, so failures here are EXPECTs with
    // an early return; the empty id tells the test to stop.
    if (!info) return "";
    auto client = shell::IpcClient::connect(info->port, {info->token, "main_0", "", 60s});
    EXPECT_TRUE(client) << client.error().text;
    if (!client) return "";
    // Kept in the fixture, so the connection outlives this method and is still there when the
    // signal comes.
    client_.emplace(std::move(*client));
    const auto workspace = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
    const auto request = new_id(*client_, {{"model", "http_request"}, {"workspaceId", workspace}, {"url", url}});
    for (int i = 0; i < sends; ++i) {
      // Sent as raw messages with ids from 1 up, without reading a reply in between, so that all
      // the sends are under way together.
      const nlohmann::json call = {{"id", i + 1},
                                   {"cmd", "rpc"},
                                   {"args", {{"cmd", "cmd_send_http_request"},
                                             {"payload", {{"requestId", request}}}}}};
      EXPECT_TRUE(client_->send_text(call.dump()));
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (streaming_bodies() < sends && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    // Also reached when the 30 seconds run out, and then fails with the number of bodies that did
    // start.
    EXPECT_EQ(streaming_bodies(), sends);
    return request;
  }

  // A body counts from 500 bytes on: a file of 499 does not, one of 500 does. While the directory
  // does not exist yet the iterator is at its end at once, and the count is 0.
  int streaming_bodies() const {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(data_dir() / "responses", ignored)) {
      count += entry.file_size(ignored) >= 500;
    }
    return count;
  }

  // Waits at most `limit` for the program to end; its exit code, or -1.
  int wait_for_exit(std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      // WNOHANG returns 0 while the child runs, so the loop can keep its deadline.
      if (::waitpid(running_, &status, WNOHANG) == running_) {
        running_ = 0;
        // Death by a signal gives -1, as running out of time does, so neither passes for a clean
        // exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::vector<models::HttpResponse> responses_of(const std::string& request_id) {
    auto databases = models::init(data_dir() / "db.sqlite", data_dir() / "blobs.sqlite");
    EXPECT_TRUE(databases) << databases.error().message();
    if (!databases) return {};
    auto db = databases->query_manager.connect().value();
    auto responses = list_http_responses_of_request(db, request_id);
    EXPECT_TRUE(responses) << responses.error().message();
    return responses ? *responses : std::vector<models::HttpResponse>{};
  }

  std::optional<shell::IpcClient> client_;
};

http::test_support::Response endless_body(const http::test_support::Request&) {
  return http::test_support::streamed(600, std::string(100, 's'), 50ms);
}

TEST_F(SendShutdownTest, SigtermEndsStreamingSendsAndClosesEachRecordWithItsBytes) {
  http::test_support::Server server(endless_body);
  constexpr int kSends = 5;
  const auto request = start_streaming_sends(server.url("/stream"), kSends);
  ASSERT_FALSE(request.empty());

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(running_, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(10s), 0) << read_file(dir_ / "app.err");
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  const std::string log = read_file(dir_ / "app.out") + read_file(dir_ / "app.err");
  // Both output streams are joined above, so the line counts whichever one it went to.
  EXPECT_NE(log.find("Stopped " + std::to_string(kSends) + " running sends"), std::string::npos) << log;
  // The C++ runtime prints these words when a pure virtual function is called, as can happen on an
  // object already being destroyed.
  EXPECT_EQ(log.find("pure virtual"), std::string::npos) << log;

  const auto responses = responses_of(request);
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(kSends));
  for (const auto& response : responses) {
    SCOPED_TRACE(response.id);
    EXPECT_EQ(response.state, models::HttpResponseState::Closed);
    EXPECT_EQ(response.error,
              "The send was stopped because the program shut down; the response body may be incomplete");
    EXPECT_GE(response.content_length.value_or(0), 500);
    ASSERT_TRUE(response.body_path);
    // A missing length becomes -1, which the cast turns into the largest unsigned value, so it
    // cannot match a file's size.
    EXPECT_EQ(static_cast<std::uintmax_t>(response.content_length.value_or(-1)),
              fs::file_size(*response.body_path));
  }
}

TEST_F(SendShutdownTest, AfterASigkillTheNextStartClosesTheSendWithTheInterruptedError) {
  http::test_support::Server server(endless_body);
  const auto request = start_streaming_sends(server.url("/stream"), 1);
  ASSERT_FALSE(request.empty());
  ASSERT_EQ(::kill(running_, SIGKILL), 0);
  ::waitpid(running_, nullptr, 0);
  running_ = 0;
  // Shows that the kill left the record open; otherwise the closed state below would prove nothing
  // about the next start.
  ASSERT_EQ(responses_of(request).at(0).state, models::HttpResponseState::Connected);

  // A call without a running copy starts the program in-process, maintenance included.
  const pid_t call = spawn({"call", "models_get_settings", "{}"}, "call");
  int status = 0;
  ::waitpid(call, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir_ / "call.err");
  const auto responses = responses_of(request);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].state, models::HttpResponseState::Closed);
  EXPECT_EQ(responses[0].error, std::string(models::kInterruptedResponseError));
}

}  // namespace
}  // namespace quib::app_client
