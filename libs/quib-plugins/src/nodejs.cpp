/*
 * Starts the plugin runtime as a child process, copies its output to the log and follows it to its
 * end. spawn leaves a ChildProcess holding the pid and the read ends of two pipes;
 * forward_runtime_output drains a pipe, while supervise_plugin_runtime races the child's exit
 * against a kill request. The wait status lives in status_, which reap alone sets, under mutex_.
 * Once it is set the pid may belong to another process, so signal and reap check it before they
 * touch the pid.
 */
#include "nodejs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "quib/codec/utf8.hpp"
#include "quib/plugins/log.hpp"
#include "quib/process/process.hpp"

extern char** environ;

namespace quib::plugins::nodejs {
namespace {

// A runtime line longer than this is logged cut, with the count of bytes left out.
constexpr std::size_t kMaxLoggedLine = 4096;

std::error_code last_error() { return {errno, std::generic_category()}; }

// -1 with errno set means no pidfd, whether the headers lack the call or the running kernel does;
// wait() then falls back to polling.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void log_line(std::string_view line, std::size_t dropped, bool is_stderr) {
  std::string text = codec::lossy_utf8(line);
  if (dropped > 0) text += fmt::format(" [{} more bytes]", dropped);
  if (is_stderr) {
    nodejs_log().warn("{}", text);
  } else {
    nodejs_log().info("{}", text);
  }
}

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    auto error = last_error();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(error);
  }

  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : environment) {
      // The '=' must follow the name directly: an override of PATH drops PATH=/bin but keeps
      // PATH_INFO=x, whose next character is '_'.
      if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') replaced = true;
    }
    if (!replaced) env_strings.emplace_back(item);
  }
  for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
  // The app's sockets and database files are not the runtime's business.
  auto spawned = process::spawn_child(process::ChildCommand{
      program, args, std::move(env_strings), {{out_pipe[1], 1}, {err_pipe[1], 2}}});
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Both write ends are closed in this process by now, on success and failure alike. While one
  // stayed open here, the reader would not see end of file after the child exits.
  if (!spawned) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(spawned.error());
  }
  const pid_t pid = *spawned;

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  child->stdout_fd_ = out_pipe[0];
  child->stderr_fd_ = err_pipe[0];
  return child;
}

ChildProcess::~ChildProcess() {
  // No lock is taken, as the last owner is the one running this. The blocking reap keeps the
  // killed child from staying a zombie.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    (void)reap(true);
  }
  close_fd(pidfd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// Empty means still running (without block) or a failed waitpid. A blocking call holds mutex_
// until the child ends, so signal() waits behind it; callers therefore kill the child first or
// know that it has exited.
std::optional<int> ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) status_ = status;
  return status_;
}

std::error_code ChildProcess::signal(int signal) {
  // Check and kill share the lock, so the child cannot be reaped, and its pid reused, between
  // them.
  std::lock_guard lock(mutex_);
  if (status_) return {};
  // The group: whatever the runtime started goes with it.
  if (::kill(-pid_, signal) != 0) return last_error();
  return {};
}

void ChildProcess::kill_and_reap() {
  (void)signal(SIGKILL);
  (void)reap(true);
}

asio::awaitable<std::expected<int, std::error_code>> ChildProcess::wait() {
  if (auto status = reap(false)) co_return *status;
  auto executor = co_await asio::this_coro::executor;
  if (pidfd_ >= 0) {
    // The descriptor closes what it is given, so it gets a duplicate; pidfd_ stays usable for a
    // later wait(), such as the supervisor's second one.
    const int fd = ::dup(pidfd_);
    if (fd < 0) co_return std::unexpected(last_error());
    asio::posix::stream_descriptor descriptor(executor, fd);
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } else {
    // Kernels without pidfds: look again every 50 ms.
    asio::steady_timer timer(executor);
    while (!reap(false)) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // A pidfd turns readable once the process has ended, so this reap returns at once; after polling
  // it hands back the stored status.
  if (auto status = reap(true)) co_return *status;
  co_return std::unexpected(last_error());
}

std::string exit_status_text(int wait_status) {
  // The raw wait status packs both cases: 256 is a normal exit with code 1, while 11 is death by
  // signal 11, shown as "signal: 11 (SIGSEGV)".
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    const char* name = ::sigabbrev_np(number);
    std::string text = name ? fmt::format("signal: {} (SIG{})", number, name)
                            : fmt::format("signal: {}", number);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  const auto code = static_cast<unsigned>(WEXITSTATUS(wait_status));
  if (code & 0x80000000U) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

asio::awaitable<void> forward_runtime_output(int fd, bool is_stderr) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, fd);
  std::array<char, 8192> chunk{};
  std::string line;
  std::size_t dropped = 0;
  while (true) {
    auto [error, read] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::string_view data(chunk.data(), read);
    while (!data.empty()) {
      const auto end = data.find('\n');
      std::string_view piece = data.substr(0, end);
      // Bytes past the limit are counted, not stored: a line of 5000 bytes keeps 4096 and logs "
      // [904 more bytes]". line and dropped live across reads, so this also holds for a line split
      // over several chunks.
      const std::size_t room = kMaxLoggedLine - std::min(kMaxLoggedLine, line.size());
      line.append(piece.substr(0, room));
      dropped += piece.size() - std::min(piece.size(), room);
      if (end == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log_line(line, dropped, is_stderr);
      line.clear();
      dropped = 0;
      data.remove_prefix(end + 1);
    }
    // End of file arrives as an error too, so this is also the normal way out.
    if (error) break;
  }
  if (!line.empty()) log_line(line, dropped, is_stderr);
}

asio::awaitable<void> supervise_plugin_runtime(std::shared_ptr<ChildProcess> child,
                                               async::WatchReceiver<bool> kill_rx,
                                               async::WatchSender<std::optional<std::string>> exit_tx,
                                               async::WatchSender<bool> killed_tx, int kill_signal) {
  using namespace asio::experimental::awaitable_operators;
  auto kill_requested = [&kill_rx]() -> asio::awaitable<bool> {
    // Reading the flag before waiting catches a kill requested before this task ran; a change that
    // leaves it false just loops.
    while (!kill_rx.borrow()) {
      const bool changed = co_await kill_rx.changed();
      if (!changed) co_return false;
    }
    co_return true;
  };
  auto race = [](asio::awaitable<std::expected<int, std::error_code>> exit, asio::awaitable<bool> kill)
      -> asio::awaitable<std::variant<std::expected<int, std::error_code>, bool>> {
    auto either = std::move(exit) || std::move(kill);
    auto first = co_await std::move(either);
    co_return first;
  };
  auto racing = async::on_strand(race(child->wait(), kill_requested()));
  auto first = co_await std::move(racing);

  if (first.index() == 0) {
    auto& status = std::get<0>(first);
    std::string text = status ? exit_status_text(*status) : status.error().message();
    nodejs_log().error("Plugin runtime exited unexpectedly ({})", text);
    exit_tx.send(std::move(text));
    // killed_tx goes with this task: a later terminate finds its wait over at once.
    co_return;
  }
  if (!std::get<1>(first)) {
    nodejs_log().warn("Kill channel closed before explicit shutdown; terminating plugin runtime");
  }
  nodejs_log().info("Killing plugin runtime");
  auto failed = child->signal(kill_signal);
  if (failed) nodejs_log().warn("Failed to kill plugin runtime: {}", failed.message());
  auto ended = co_await child->wait();
  if (!ended) nodejs_log().warn("Failed to kill plugin runtime: {}", ended.error().message());
  nodejs_log().info("Killed plugin runtime");
  killed_tx.send(true);
}

}  // namespace quib::plugins::nodejs
