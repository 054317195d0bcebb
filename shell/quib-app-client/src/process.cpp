/*
 * Runs helper programs without a shell, each in its own process group and under a time limit, and
 * blocks the calling thread until they end. One entry point tries a program with a single argument
 * and hands back a command, which the other two can run, either collecting its output or feeding
 * it input. Each fixes its deadline before spawning, so starting, moving data and waiting share
 * one budget. A child that outlives the deadline is killed with its group and reaped.
 */
#include "quib/app_client/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quib::app_client {
namespace {

// Takes the error number as an argument because posix_spawnp returns its error, while the other
// calls here leave it in errno.
IoFailure errno_failure(int error) {
  auto code = std::error_code(error, std::generic_category());
  return IoFailure{code, code.message()};
}

// Starts `argv` (looked up on PATH, no shell) in a process group of its own, standard input on
// the null device, standard output on `output_fd` (the null device when -1), error on null.
std::expected<pid_t, IoFailure> spawn_hidden(std::vector<std::string> args, int output_fd, int input_fd = -1) {
  // The pointers lead into the strings of `args`, which is taken by value so that they stay valid
  // and writable through the spawn. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made on descriptor 0 stays open in the child, while the close-on-exec original goes
  // away when the program starts.
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid. The kill of `-pid` in wait_until
  // relies on this to reach the child's descendants in that group too.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int started = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::unexpected(errno_failure(started));
  return pid;
}

// Waits for the child until `deadline`; past it the child's process group is killed and reaped.
std::expected<int, IoFailure> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    int status = 0;
    // Asked before the deadline is looked at, so a child that has already ended is reaped and its
    // status returned even when time is up. The status is the raw wait value, which callers decode
    // with WIFEXITED and WEXITSTATUS.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::unexpected(errno_failure(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      // After SIGKILL this wait may block, and it is repeated when a signal interrupts it. Without
      // it the child would remain a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(IoFailure{std::make_error_code(std::errc::timed_out), "timed out"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::expected<HiddenCommand, IoFailure> run_hidden(std::string_view program,
                                                   std::string_view argument,
                                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pid = spawn_hidden({std::string(program), std::string(argument)}, -1);
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_until(*pid, deadline);
  if (!status) return std::unexpected(status.error());
  // Death by a signal and a non-zero exit are both reported as "not available": a program that
  // starts but exits with 1 gives this error.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                     "'" + std::string(program) + "' is not available on PATH or failed to execute"});
  }
  // The probing argument is left out, so the command comes back with an empty argument list.
  return HiddenCommand{std::string(program), {}};
}

std::expected<CapturedRun, IoFailure> run_captured(const HiddenCommand& command,
                                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of the
  // write end would hold back the end of file that the read loop waits for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_failure(errno));
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  // The parent's write end is closed right after the spawn, successful or not; otherwise the loop
  // below would not see end of file when the child exits.
  auto pid = spawn_hidden(std::move(args), pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return std::unexpected(pid.error());
  }
  CapturedRun run;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are counted, so with 0.6 ms left this is already 0 and reading stops.
    if (left.count() <= 0) break;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: no process holds the write end any more. An error also ends the
    // reading, and what was read so far is kept.
    if (n <= 0) break;
    run.standard_output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // End of output does not mean the child has exited, so it is still waited for. If the deadline
  // passes first, the captured text is dropped and the timeout is returned.
  auto status = wait_until(*pid, deadline);
  if (!status) return std::unexpected(status.error());
  // A non-zero exit is a result here, not an error: exit 3 gives exit_code 3, and death by a
  // signal gives -1.
  run.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return run;
}

std::expected<void, IoFailure> run_with_input(const HiddenCommand& command, std::string_view input,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A socket rather than a pipe: a program that stops reading fails the send (MSG_NOSIGNAL)
  // instead of raising SIGPIPE in this process.
  int pipe_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_fds) != 0) {
    return std::unexpected(errno_failure(errno));
  }
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  auto pid = spawn_hidden(std::move(args), -1, pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (!pid) {
    ::close(pipe_fds[1]);
    return std::unexpected(pid.error());
  }
  std::size_t written = 0;
  // Empty input skips the loop, and closing the socket then gives the program end of file at once.
  while (written < input.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{pipe_fds[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline may pass between the loop test and this line. A negative timeout would make
    // poll wait without limit, so it is raised to 0.
    int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    ssize_t n = ::send(pipe_fds[1], input.data() + written, input.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[1]);
  auto status = wait_until(*pid, deadline);
  if (!status) return std::unexpected(status.error());
  // Looked at before the count of bytes sent, so a program that quits halfway with status 2 is
  // reported with that status and not as a broken pipe.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return std::unexpected(IoFailure{std::make_error_code(std::errc::io_error),
                                     "'" + command.program + "' failed with exit status " + std::to_string(code)});
  }
  // Reached only after exit status 0: a program that succeeds without accepting all the input
  // still counts as a failure.
  if (written < input.size()) {
    return std::unexpected(IoFailure{std::make_error_code(std::errc::broken_pipe),
                                     "'" + command.program + "' did not take its whole input"});
  }
  return {};
}

}  // namespace quib::app_client
