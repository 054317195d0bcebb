// A running copy of the `quib` program under hostile local clients and large messages: deep
// messages, floods of idle connections and sessions under a desktop's limit of open files, a
// client that never reads, and replies and requests over 16 MiB, which answer as in-process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "quib/codec/json.hpp"

#include "program_fixture.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string deep_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A figure of the running process from /proc/PID/status, in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 0; fields >> field && i <= 12; ++i) {
    if (i == 11 || i == 12) ticks += std::stol(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class RunningCopyLimits : public test_support::ProgramFixture {
 protected:
  // A window's client; or, with `caller`, one that hears only what its calls tell it.
  shell::IpcClient client(const shell::ConnectionInfo& info, bool caller = false) {
    shell::IpcClient::Options options{info.token, "", "", 60s};
    options.broadcasts = !caller;
    auto made = shell::IpcClient::connect(info.port, options);
    // A refused client ends the test as a failure (GoogleTest reports the exception).
    if (!made) throw std::runtime_error("IPC client refused: " + made.error().text);
    return std::move(*made);
  }
};

TEST_F(RunningCopyLimits, DeepMessagesGetAnErrorAndTheCopyGoesOn) {
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.err");
  auto raw = client(*info);
  const std::string deep = deep_arrays(70000);
  for (const std::string& message :
       {R"({"id":)" + deep + R"(,"cmd":"rpc"})", R"({"event":"e","payload":)" + deep + "}"}) {
    ASSERT_TRUE(raw.send_text(message));
    // Events (a log line's, say) may come first; the answer is the message with an id.
    auto reply = raw.receive();
    while (reply && Json::parse(*reply).contains("event")) reply = raw.receive();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(Json::parse(*reply),
              Json::parse(R"({"id":null,"error":"invalid message: nested deeper than 256 levels"})"));
  }
  EXPECT_TRUE(raw.rpc("models_get_settings", "{}"));

  // The command line's argument is refused by its reader as a usage error, before any
  // connection, through the running copy and in-process alike.
  auto through_copy = run({"call", "models_get_settings", deep_arrays(65500)});
  EXPECT_EQ(through_copy.code, 2);
  EXPECT_NE(through_copy.err.find("recursion limit exceeded"), std::string::npos) << through_copy.err;
  EXPECT_LT(through_copy.err.size(), 400u);
  EXPECT_EQ(::kill(running_, 0), 0) << "the copy is still there";
  EXPECT_EQ(run({"call", "models_get_settings", "{}"}).code, 0);
  EXPECT_EQ(stop_app(), 0);
  auto in_process = run({"call", "models_get_settings", deep_arrays(65500)});
  EXPECT_EQ(in_process.code, 2);
  EXPECT_EQ(in_process.err, through_copy.err);
}

TEST_F(RunningCopyLimits, IdleFloodsLeaveRoomForACallUnderADesktopFileLimit) {
  // The flood itself needs more descriptors than the copy may have.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 3500) {
    GTEST_SKIP() << "this process may open only " << files.rlim_max << " files";
  }
  rlimit raised = files;
  raised.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    rlimit previous;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &previous); }
  } restore{files};

  auto info = start_app({.open_files = 1024});
  ASSERT_TRUE(info) << read_file(dir_ / "app.err");
  const long idle_rss = status_kb(running_, "VmRSS");

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(io).connect({boost::asio::ip::make_address_v4("127.0.0.1"), info->port});
  }
  // Every place windows may take, and all those kept for calls but the call's.
  std::vector<shell::IpcClient> sessions;
  const shell::IpcLimits limits;
  for (std::size_t i = 0; i < limits.max_sessions - limits.call_places; ++i) sessions.push_back(client(*info));
  for (std::size_t i = 1; i < limits.call_places; ++i) {
    sessions.push_back(client(*info, true));
    ASSERT_TRUE(sessions.back().rpc("models_get_settings", "{}"));
  }

  const double cpu_before = cpu_seconds(running_);
  auto started = Clock::now();
  auto settings = run({"call", "models_get_settings", "{}"});
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_EQ(settings.code, 0) << settings.err;
  EXPECT_LT(took, 5s);

  // A client that sends calls and never reads a reply is cut off. It connects as `quib call`
  // does, asked again until the call's session above has gone from the copy's places.
  shell::IpcClient::Options calling{info->token, "", "", 60s};
  calling.broadcasts = false;
  auto connected = shell::connect_running_copy(data_dir(), calling);
  ASSERT_TRUE(connected) << connected.error().text;
  auto lazy = std::move(*connected);
  const std::string call = R"({"id":1,"cmd":"rpc","args":{"cmd":"models_get_settings","payload":{}}})";
  bool cut_off = false;
  for (auto until = Clock::now() + 60s; !cut_off && Clock::now() < until;) {
    cut_off = !lazy.send_text(call);
  }
  EXPECT_TRUE(cut_off);
  std::this_thread::sleep_for(1s);
  const double cpu_used = cpu_seconds(running_) - cpu_before;
  const long rss = status_kb(running_, "VmRSS");
  const long peak = status_kb(running_, "VmHWM");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // a sanitizer's own memory dwarfs the bound
  EXPECT_LT(peak, 100 * 1024) << "kB at its peak";
#endif
  EXPECT_EQ(run({"call", "models_get_settings", "{}"}).code, 0);
  std::printf("[ figures  ] call under 2,000 idle connections and 200 sessions: %lld ms; memory "
              "idle %ld kB, after the floods %ld kB, peak %ld kB; CPU during the call and the "
              "unread calls %.2f s\n",
              static_cast<long long>(took.count()), idle_rss, rss, peak, cpu_used);
  EXPECT_EQ(stop_app(), 0);
}

TEST_F(RunningCopyLimits, MessagesOver16MiBAnswerAsInProcess) {
  http::test_support::Server server([](const http::test_support::Request&) {
    http::test_support::Response big;
    big.headers = {{"Content-Type", "text/plain"}};
    big.body.assign(40'000'000, 'q');
    return big;
  });
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.err");
  auto ipc = client(*info);
  ASSERT_TRUE(ipc.rpc("models_upsert", R"({"model":{"model":"workspace","id":"wk_big","name":"Big"}})"));

  // A 17 MiB request, and the workspace's models holding it as a reply of the same size.
  const std::string text(17 << 20, 'r');
  auto stored = ipc.rpc("models_upsert", R"({"model":{"model":"http_request","id":"rq_big","workspaceId":"wk_big","url":")" +
                                             server.url("/") + R"(","body":{"text":")" + text + R"("}}})");
  ASSERT_TRUE(stored) << stored.error().substr(0, 300);
  auto models = ipc.rpc("models_workspace_models", R"({"workspaceId":"wk_big"})");
  ASSERT_TRUE(models) << models.error().substr(0, 300);
  // The text stands in the reply as it was sent (nothing in it needs escaping).
  EXPECT_NE(models->find(R"(\"text\":\")" + text + R"(\")"), std::string::npos);

  auto response = ipc.rpc("cmd_send_http_request", R"({"requestId":"rq_big"})");
  ASSERT_TRUE(response) << response.error();
  const std::string body_args = R"({"responseId":")" + Json::parse(*response)["id"].get<std::string>() + R"("})";
  auto through_copy = run({"call", "cmd_http_response_body", body_args});
  ASSERT_EQ(through_copy.code, 0) << through_copy.err;
  EXPECT_EQ(stop_app(), 0);
  auto in_process = run({"call", "cmd_http_response_body", body_args});
  ASSERT_EQ(in_process.code, 0) << in_process.err;
  EXPECT_GT(through_copy.out.size(), 40'000'000u);
  EXPECT_TRUE(through_copy.out == in_process.out) << "the replies differ";
}

}  // namespace
}  // namespace quib::app_client
