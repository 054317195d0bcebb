// The `quib` program as a process, for tests: each test gets a directory of its own standing in
// for the home directory, runs the program with an environment pointing into it, and may keep
// one copy running (killed at the end if the test leaves it).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "quib/shell/ipc.hpp"

extern char** environ;

namespace quib::app_client::test_support {

// The sanitizers' options of the test, for the programs it starts with an environment of its own.
inline void pass_sanitizer_options(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
}

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("quib-process-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    // The first window's focus starts the background checks: the maker's services are never
    // reached from a test (the discard port of the loopback interface answers nothing).
    env_ = {"QUIB_DATA_DIR=" + data_dir().string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "QUIB_KEY_STORE=file",
            "QUIB_UPDATE_ENDPOINT=http://127.0.0.1:9/check/{{target}}/{{arch}}/{{current_version}}",
            "QUIB_NOTIFICATIONS_URL=http://127.0.0.1:9", "QUIB_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/api/v1/plugins"};
    pass_sanitizer_options(env_);
  }
  void TearDown() override {
    if (running_ > 0) {
      ::kill(running_, SIGKILL);
      ::waitpid(running_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }

  // Starts `program` with its output in the files `name`.out and `name`.err; with
  // `open_files`, under that limit of open files (as `ulimit -n` sets it).
  pid_t spawn(std::vector<std::string> args, const std::string& name,
              const std::string& program = QUIB_PROGRAM, int open_files = 0) {
    std::vector<char*> env;
    for (auto& entry : env_) env.push_back(entry.data());
    env.push_back(nullptr);
    args.insert(args.begin(), program);
    if (open_files > 0) {
      args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_files) +
                                                      " && exec \"$0\" \"$@\""});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / (name + ".out")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / (name + ".err")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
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
  std::optional<shell::ConnectionInfo> start_app(int open_files = 0) {
    running_ = spawn({}, "app", QUIB_PROGRAM, open_files);
    for (int i = 0; i < 1200; ++i) {
      if (auto info = shell::read_connection_file(data_dir() / shell::kConnectionFileName)) return *info;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

  std::filesystem::path dir_;
  std::vector<std::string> env_;
  pid_t running_ = 0;
};

}  // namespace quib::app_client::test_support
