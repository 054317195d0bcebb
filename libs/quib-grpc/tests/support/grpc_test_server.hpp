// The test server as a child process (tests/support/test_server.cpp), and the resources the
// library needs: the compiler laid out as the application lays it out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quib/grpc/compile.hpp"
#include "quib/grpc/log.hpp"

extern char** environ;

namespace quib::grpc::test_support {

inline ProtocPaths test_protoc() {
  const std::filesystem::path resources = QUIB_GRPC_TEST_RESOURCES;
  return {resources / "vendored/protoc/include", resources / "vendored/protoc/quibprotoc"};
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("quib-grpc-test-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The server process; it stops when its standard input closes. "--reflection v1alpha" picks the
// program that links the gRPC library's reflection.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args = {}) {
    std::string program = QUIB_GRPC_TEST_SERVER;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--reflection" && args[i + 1] == "v1alpha") {
        program = QUIB_GRPC_TEST_SERVER_V1ALPHA;
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        break;
      }
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = 0;
      ADD_FAILURE() << "the test server did not start";
      return;
    }
    stdout_ = out[0];
    const std::string line = read_line();
    if (!line.starts_with("PORT ")) {
      ADD_FAILURE() << "the test server gave no port: " << line;
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~TestServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(bool tls = false) const {
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

  // The Echo calls the server is running now; -1 when it does not answer.
  int open_calls() { return static_cast<int>(ask("open", "OPEN ")); }

  // The Count replies the server has written so far, over all its calls; -1 when it does not answer.
  std::int64_t written() { return ask("written", "WRITTEN "); }

  // The reflection requests --stall-symbol holds now; -1 when it does not answer.
  int held_reflections() { return static_cast<int>(ask("held", "HELD ")); }

 private:
  // The number the server answers `command` with, after `prefix`; -1 when it does not answer.
  std::int64_t ask(const std::string& command, const std::string& prefix) {
    const std::string line_out = command + "\n";
    if (::write(stdin_, line_out.data(), line_out.size()) != static_cast<ssize_t>(line_out.size())) return -1;
    const std::string line = read_line();
    if (!line.starts_with(prefix)) return -1;
    return std::stoll(line.substr(prefix.size()));
  }

  // One line of the server's output, without its line feed; empty after 20 s without one.
  std::string read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{stdout_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return {};
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;  // read from the server's output, not yet a whole line
  std::uint16_t port_ = 0;
};

// The lines one of the library's loggers writes while the capture lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(log(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    previous_ = logger_.level();
    logger_.set_level(spdlog::level::debug);
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    logger_.sinks().pop_back();
    logger_.set_level(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return text_.str(); }
  int count(std::string_view needle) const {
    const std::string all = text();
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  spdlog::logger& logger_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previous_ = spdlog::level::info;
};

}  // namespace quib::grpc::test_support
