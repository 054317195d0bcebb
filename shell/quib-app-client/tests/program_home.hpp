// The `quib` program as a process, for tests and benchmarks: a directory of its own standing in
// for the home directory, runs of the program with an environment pointing into it (a working
// directory, standard input and more variables chosen per run), and at most one copy kept
// running, killed when the home goes. No GoogleTest here: the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quib/shell/ipc.hpp"

namespace quib::app_client {

// A whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace test_support {

// The sanitizers' options of the test, for the programs it starts with an environment of its own.
inline void pass_sanitizer_options(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
}

struct ProgramOptions {
  std::string program = QUIB_PROGRAM;
  std::filesystem::path cwd{};                // empty: the caller's own
  std::filesystem::path input = "/dev/null";  // standard input
  std::string data_dir{};                     // QUIB_DATA_DIR; empty: as the home's environment says
  std::vector<std::string> env{};             // more of the environment ("NAME=value")
  int output = -1;                            // standard output's descriptor; -1: the file of the run's name
  int open_files = 0;                         // a limit of open files (as `ulimit -n` sets it); 0: none
};

class ProgramHome {
 public:
  explicit ProgramHome(std::string_view prefix = "quib-program-test-") {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    env_ = {"QUIB_DATA_DIR=" + data_dir().string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
  }
  ~ProgramHome() {
    if (running_ > 0) {
      ::kill(running_, SIGKILL);
      ::waitpid(running_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

  std::filesystem::path data_dir() const { return dir_ / "data"; }

  // Starts the program with its output in the files `name`.out and `name`.err; -1 when it
  // cannot start.
  pid_t spawn(std::vector<std::string> args, const std::string& name, const ProgramOptions& options = {}) {
    std::vector<std::string> env_text = env_;
    if (!options.data_dir.empty()) {
      std::erase_if(env_text, [](const std::string& entry) { return entry.starts_with("QUIB_DATA_DIR="); });
      env_text.insert(env_text.begin(), "QUIB_DATA_DIR=" + options.data_dir);
    }
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    pass_sanitizer_options(env_text);
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    args.insert(args.begin(), options.program);
    if (options.open_files > 0) {
      args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(options.open_files) +
                                                      " && exec \"$0\" \"$@\""});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.input.c_str(), O_RDONLY, 0);
    if (options.output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.output, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, (dir_ / (name + ".out")).c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / (name + ".err")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // Ctrl-C as a terminal gives it: a test runner may have started the test with SIGINT ignored,
    // which its children would inherit.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
      return -1;
    }
    return pid;
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  Result finish(pid_t pid, const std::string& name) {
    if (pid <= 0) return {-1, "", "the program could not start"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / (name + ".out")),
            read_file(dir_ / (name + ".err"))};
  }
  Result run(std::vector<std::string> args, const ProgramOptions& options = {}) {
    return finish(spawn(std::move(args), "run", options), "run");
  }

  // Starts the application and waits for its connection file.
  std::optional<shell::ConnectionInfo> start_app(const ProgramOptions& options = {}) {
    running_ = spawn({}, "app", options);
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
  // The environment of every run: the data and state directories and the home inside `dir_`.
  std::vector<std::string> env_;
  pid_t running_ = 0;
};

}  // namespace test_support
}  // namespace quib::app_client
