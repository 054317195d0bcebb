// The `quib` program as a process: start-up on a fresh data directory, `quib call` against the
// running copy and without one, the hand-over of a second start, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "quib/shell/ipc.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;


class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quib-program-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (running_ > 0) {
      ::kill(running_, SIGKILL);
      ::waitpid(running_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  fs::path data_dir() const { return dir_ / "data"; }

  // Starts `program` (the quib program by default) with its output in files named after `name`.
  pid_t spawn(std::vector<std::string> args, const std::string& name,
              const std::string& program = QUIB_PROGRAM) {
    std::vector<std::string> env_text = {"QUIB_DATA_DIR=" + data_dir().string(),
                                         "XDG_STATE_HOME=" + (dir_ / "state").string(),
                                         "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / (name + ".out")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / (name + ".err")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  Result run(std::vector<std::string> args, const std::string& program = QUIB_PROGRAM) {
    pid_t pid = spawn(std::move(args), "run", program);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "run.out"),
            read_file(dir_ / "run.err")};
  }

  // Starts the application and waits for its connection file.
  std::optional<shell::ConnectionInfo> start_app() {
    running_ = spawn({}, "app");
    for (int i = 0; i < 1200; ++i) {
      if (auto info = shell::read_connection_file(data_dir() / "ipc.json")) return *info;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  int stop_app() {
    ::kill(running_, SIGTERM);
    int status = 0;
    ::waitpid(running_, &status, 0);
    running_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  pid_t running_ = 0;
};

TEST_F(ProgramTest, RunsOnAFreshDirectoryAnswersCallsTakesHandOversAndStopsCleanly) {
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  EXPECT_TRUE(fs::exists(data_dir() / "db.sqlite"));
  EXPECT_TRUE(fs::exists(data_dir() / "blobs.sqlite"));
  struct stat mode{};
  ASSERT_EQ(::stat((data_dir() / "ipc.json").c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  auto settings = run({"call", "models_get_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.err;
  EXPECT_EQ(Json::parse(settings.out)["id"], "default");
  auto unknown = run({"call", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown command: nope\n");

  // A second start hands its link to the running copy, whose windows hear it.
  auto client = shell::IpcClient::connect(info->port, {info->token, "main_0", "", 60s});
  ASSERT_TRUE(client) << client.error().text;
  auto second = run({"quib://import-data?url=x"});
  EXPECT_EQ(second.code, 0) << second.err;
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    auto message = client->receive();
    ASSERT_TRUE(message) << message.error().text;
    auto event = Json::parse(*message);
    delivered = event.value("event", "") == "deep-link://new-url" &&
                event["payload"] == Json::parse(R"(["quib://import-data?url=x"])");
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(::kill(running_, 0), 0) << "the running copy is still there";
  client->close();

  EXPECT_EQ(stop_app(), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "ipc.json"));
  std::string log = read_file(dir_ / "app.out");
  for (const char* line : {"Initializing app database", "Initializing blobs database",
                           "IPC server listening on 127.0.0.1:", "quib call", "Stopped"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find(info->token), std::string::npos) << "the token is never logged";
}

TEST_F(ProgramTest, CallsRunInProcessWithoutARunningCopy) {
  auto settings = run({"call", "models_get_settings", "{}"});
  ASSERT_EQ(settings.code, 0) << settings.err;
  EXPECT_EQ(Json::parse(settings.out)["model"], "settings");
  EXPECT_TRUE(fs::exists(data_dir() / "db.sqlite"));

  auto bad = run({"call", "models_get_settings", "null"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "invalid type: null, expected struct ModelsGetSettingsReq\n");
  auto not_json = run({"call", "models_get_settings", "{"});
  EXPECT_NE(not_json.code, 0);

  auto version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quib 2026.9.1\n");
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* text : {"quib call COMMAND [JSON]", "--version", "models_get_settings", "models_upsert"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST_F(ProgramTest, ADatabaseThatCannotBeOpenedStopsTheStart) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "db.sqlite") << "this is not a database, and it is long enough to be read";
  running_ = spawn({}, "app");
  int status = 0;
  ::waitpid(running_, &status, 0);
  running_ = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::string err = read_file(dir_ / "app.err");
  EXPECT_TRUE(err.starts_with("Quib: ")) << err;
  EXPECT_NE(err.find("not a database"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(data_dir() / "ipc.json"));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The README's first steps, exactly as it shows them, with a local server for the example URL.
TEST_F(ProgramTest, TheReadmeWalkthroughSendsARequestAndReadsItsBody) {
  const fs::path source = QUIB_SOURCE_DIR;
  std::string script = read_file(source / "docs/walkthrough.sh");
  const std::string readme = read_file(source / "README.md");
  std::istringstream lines(script);
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    ++commands;
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << "README lacks: " << line;
  }
  EXPECT_GE(commands, 4);

  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::reply("walkthrough body", 200, {{"Content-Type", "text/plain"}});
  });
  replace_all(script, "https://example.com/", server.url("/"));
  replace_all(script, "build/shell/quib-app/quib", QUIB_PROGRAM);
  std::ofstream(dir_ / "walkthrough.sh") << script;

  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  auto walked = run({"-e", (dir_ / "walkthrough.sh").string()}, "/bin/bash");
  EXPECT_EQ(walked.code, 0) << walked.out << walked.err;
  EXPECT_NE(walked.out.find(R"("status":200)"), std::string::npos) << walked.out;
  EXPECT_NE(walked.out.find(R"("content":"walkthrough body")"), std::string::npos) << walked.out;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(stop_app(), 0);
}

// Secrets in a request's URL (a password, query values) reach neither the log file nor the
// program's output when its send fails, through a running copy and in-process, stored or unsaved.
// (A command's answer is the caller's own data: the record it returns keeps the URL.)
TEST_F(ProgramTest, AFailingSendLogsNoSecretOfItsUrl) {
  const std::string urls[] = {"http://user:SECRET@127.0.0.1:1/?token=SECRET2",
                              "http://user:SECRET@exa mple.com/?token=SECRET2"};
  std::string logged;
  auto call = [&](const std::string& command, const std::string& args) { logged += run({"call", command, args}).err; };
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  call("models_upsert", R"({"model":{"model":"workspace","id":"wk_s","name":"W"}})");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(urls); ++i) {
      const std::string id = "rq_s" + std::to_string(i);
      const Json request = {{"model", "http_request"}, {"id", id}, {"workspaceId", "wk_s"}, {"url", urls[i]}};
      call("models_upsert", Json{{"model", request}}.dump());
      call("cmd_send_http_request", Json{{"requestId", id}}.dump());
      call("cmd_send_ephemeral_request", Json{{"request", request}}.dump());
    }
    if (round == 0) {
      EXPECT_EQ(stop_app(), 0);  // the second round runs in-process
    }
  }
  logged += read_file(dir_ / "app.out") + read_file(dir_ / "app.err");
  int logs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "state")) {
    if (!entry.is_regular_file()) continue;
    ++logs;
    logged += read_file(entry.path());
  }
  EXPECT_GE(logs, 1);
  EXPECT_NE(logged.find("invalid URL http://user:***@exa mple.com/?token=***"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
}

}  // namespace
}  // namespace quib::app_client
