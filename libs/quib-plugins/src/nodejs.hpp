// The runtime's child process: started without a shell in a process group of its own, with
// standard output and error piped and its exit watched through a pidfd; plus the three tasks
// that own it (two output forwarders and the supervisor). Log target quib_plugins::nodejs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quib/plugins/async.hpp"

namespace quib::plugins::nodejs {

// A started child. Its process group is killed and the child reaped when the last owner lets
// go of it, so a runtime never outlives the manager that started it.
class ChildProcess {
 public:
  // `program` with `args`, the environment of this process plus `environment` (replacing
  // variables of the same names). Standard input reads the null device; no descriptor of this
  // process but the two pipes reaches the child.
  [[nodiscard]] static std::expected<std::shared_ptr<ChildProcess>, std::error_code> spawn(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& environment);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read ends of standard output and error; each can be taken once (-1 afterwards).
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

  // Waits for the child to end and reaps it: its wait status, or the error of waiting.
  asio::awaitable<std::expected<int, std::error_code>> wait();
  // Sends `signal` to the child's process group (nothing once it is reaped).
  std::error_code signal(int signal);
  // SIGKILL to the process group and a blocking reap; nothing once reaped.
  void kill_and_reap();

 private:
  ChildProcess() = default;
  std::optional<int> reap(bool block);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mutex_;
  std::optional<int> status_;  // set once reaped
};

// "exit code: 1"; codes with the highest bit set in hexadecimal ("exit code: 0xc0000005");
// "signal: 9 (SIGKILL)" for a child a signal ended.
std::string exit_status_text(int wait_status);

// Logs each line of the pipe `fd` (taken over) under quib_plugins::nodejs: at info for standard
// output, at warning for standard error. Lines longer than the log's limit are cut, and bytes
// that are not UTF-8 are replaced, so the runtime's output can never flood or stop the log.
asio::awaitable<void> forward_runtime_output(int fd, bool is_stderr);

// Owns the runtime until it ends by itself or is asked to die: the kill flag turning true, or
// its last sender going. On its own end it logs "Plugin runtime exited unexpectedly ({})" and
// sets the exit notice; on a kill it signals the process group with `kill_signal`, waits for
// the end and then completes `killed_tx`.
asio::awaitable<void> supervise_plugin_runtime(std::shared_ptr<ChildProcess> child,
                                               async::WatchReceiver<bool> kill_rx,
                                               async::WatchSender<std::optional<std::string>> exit_tx,
                                               async::WatchSender<bool> killed_tx, int kill_signal);

}  // namespace quib::plugins::nodejs
