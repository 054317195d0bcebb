#include "quib/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace quib::process {
namespace {

using Clock = std::chrono::steady_clock;

IoFailure errno_failure(int error) {
  auto code = std::error_code(error, std::generic_category());
  return IoFailure{code, code.message()};
}

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, IoFailure> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_failure(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The caller's environment with the command's variables set on top of it.
std::vector<std::string> environment_with(const HiddenCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  return entries;
}

// Where each of the child's standard streams goes: a descriptor of ours, or the null device
// when -1.
struct Streams {
  int input = -1;
  int output = -1;
  int error = -1;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A program receives C strings: a NUL byte would silently end its text there ("victim\0-other"
// would name the branch victim), so such a command never starts.
std::optional<IoFailure> refuse_nul(const HiddenCommand& command) {
  auto refused = [](std::string text) {
    return IoFailure{std::make_error_code(std::errc::invalid_argument), std::move(text)};
  };
  if (holds_nul(command.program)) return refused("the program name holds a NUL byte");
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return refused("an argument holds a NUL byte, which would cut it short");
  }
  for (const auto& [name, value] : command.env) {
    if (holds_nul(name) || holds_nul(value)) {
      return refused("the environment variable " + std::string(name.substr(0, name.find('\0'))) +
                     " holds a NUL byte, which would cut it short");
    }
  }
  return std::nullopt;
}

// Starts the command (looked up on PATH, no shell) in a process group of its own.
std::expected<pid_t, IoFailure> spawn_hidden(const HiddenCommand& command, Streams streams) {
  if (auto refused = refuse_nul(command)) return std::unexpected(std::move(*refused));
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_with(command);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](int child_fd, int ours, int null_mode) {
    if (ours >= 0) {
      posix_spawn_file_actions_adddup2(&actions, ours, child_fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", null_mode, 0);
    }
  };
  route(0, streams.input, O_RDONLY);
  route(1, streams.output, O_WRONLY);
  route(2, streams.error, O_WRONLY);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int started = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::unexpected(errno_failure(started));
  return pid;
}

IoFailure timed_out() {
  return IoFailure{std::make_error_code(std::errc::timed_out), "timed out"};
}
IoFailure stopped() {
  return IoFailure{std::make_error_code(std::errc::operation_canceled), "stopped"};
}

// Ends the child's process group as a terminal's Ctrl-C would let it end, then for certain:
// SIGTERM first, which git among others takes to remove what it has half made (a clone's
// directory, a lock file), and SIGKILL for whatever is still running `kTermGrace` later.
constexpr auto kTermGrace = std::chrono::milliseconds(1000);

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const auto killed_at = Clock::now() + kTermGrace;
  // The leader is waited for without being reaped: until it is, its id cannot name another
  // process group, so the group's kill below reaches only what it started.
  while (Clock::now() < killed_at) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0 || info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child until `deadline` (none: no limit) or a stop request; either of those
// kills the child's process group and reaps it.
std::expected<int, IoFailure> wait_until(pid_t pid, std::optional<Clock::time_point> deadline,
                                         const std::stop_token& stop) {
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::unexpected(errno_failure(errno));
    if (stop.stop_requested()) {
      kill_and_reap(pid);
      return std::unexpected(stopped());
    }
    if (deadline && Clock::now() >= *deadline) {
      kill_and_reap(pid);
      return std::unexpected(timed_out());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes to a pipe whose reader may have gone: the write fails with EPIPE instead of the
// process-wide SIGPIPE, which would end the whole program.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return written;
}

// A stream's text: whole up to `most` bytes, past it its first and last halves with the count of
// what was left out between them.
class KeptText {
 public:
  explicit KeptText(std::size_t most) : half_(most / 2) {}

  void append(std::string_view bytes) {
    if (head_.size() < half_) {
      const std::size_t taken = std::min(bytes.size(), half_ - head_.size());
      head_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
    }
    tail_.append(bytes);
    // The tail grows to twice its half before its older bytes go: each byte is moved at most once.
    if (tail_.size() > 2 * half_) drop_front(tail_.size() - half_);
  }

  std::string take() && {
    if (tail_.size() > half_) drop_front(tail_.size() - half_);
    if (left_out_ == 0) return std::move(head_) + tail_;
    return std::move(head_) + "\n[... " + std::to_string(left_out_) + " bytes left out ...]\n" + tail_;
  }

 private:
  void drop_front(std::size_t count) {
    tail_.erase(0, count);
    left_out_ += count;
  }

  std::size_t half_;
  std::string head_;
  std::string tail_;
  std::uint64_t left_out_ = 0;
};

// The read ends of the streams being collected, the input still to write, and a descriptor
// that becomes readable on a stop request.
struct Exchange {
  Fd output;
  Fd error;
  Fd input;
  std::string_view to_write;
  std::string* output_text = nullptr;
  KeptText* error_text = nullptr;
};

// Moves bytes until both output streams end; false when the deadline passed or a stop came
// first (the caller's wait then kills the child).
bool exchange(Exchange& ex, std::optional<Clock::time_point> deadline, int stop_fd) {
  char buffer[4096];
  while (ex.output.get() >= 0 || ex.error.get() >= 0) {
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    add(ex.output.get(), POLLIN);
    add(ex.error.get(), POLLIN);
    add(ex.input.get(), POLLOUT);
    add(stop_fd, POLLIN);
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    int polled = ::poll(fds.data(), count, timeout);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return true;  // the wait that follows reports what it finds
    if (polled == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == stop_fd) return false;
      if (fd == ex.input.get()) {
        ssize_t n = write_without_sigpipe(fd, ex.to_write.data(), ex.to_write.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) continue;
        if (n > 0) ex.to_write.remove_prefix(static_cast<std::size_t>(n));
        // The program stopped reading (it exited or closed its input): the rest is dropped.
        if (n < 0 || ex.to_write.empty()) ex.input.reset();
        continue;
      }
      const bool from_output = fd == ex.output.get();
      Fd& source = from_output ? ex.output : ex.error;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        source.reset();
        continue;
      }
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (from_output) {
        ex.output_text->append(bytes);
      } else {
        ex.error_text->append(bytes);
      }
    }
  }
  // Both outputs ended while input was still pending: the program is done with it.
  ex.input.reset();
  return true;
}

struct Collected {
  int status = 0;
  std::string output;
  std::string error;
};

// One run: standard output always collected, standard error collected when `with_error` (else
// on the null device), the input written when given.
std::expected<Collected, IoFailure> run_collecting(const HiddenCommand& command, bool with_error,
                                                   const RunOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (options.limit) deadline = Clock::now() + *options.limit;
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  std::optional<Pipe> err;
  if (with_error) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }
  std::optional<Pipe> in;
  if (options.input) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
    ::fcntl(in->write.get(), F_SETFL, ::fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);
  }
  auto stop_pipe = make_pipe();
  if (!stop_pipe) return std::unexpected(stop_pipe.error());
  // Wakes the exchange's poll; the stop callback runs on the stopping thread.
  std::stop_callback on_stop(options.stop, [fd = stop_pipe->write.get()] {
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  });

  auto pid = spawn_hidden(command, Streams{in ? in->read.get() : -1, out->write.get(),
                                           err ? err->write.get() : -1});
  out->write.reset();
  if (err) err->write.reset();
  if (in) in->read.reset();
  if (!pid) return std::unexpected(pid.error());

  Collected collected;
  KeptText error_text(options.max_error_bytes);
  Exchange ex;
  ex.output = std::move(out->read);
  if (err) ex.error = std::move(err->read);
  if (in) {
    ex.input = std::move(in->write);
    ex.to_write = *options.input;
    if (ex.to_write.empty()) ex.input.reset();
  }
  ex.output_text = &collected.output;
  ex.error_text = &error_text;
  const bool finished = exchange(ex, deadline, stop_pipe->read.get());
  if (!finished) {
    // Its pipes stay open until it has ended: a program undoing its work may still write, and a
    // closed pipe would end it with SIGPIPE half way.
    kill_and_reap(*pid);
    ex = Exchange{};
    return std::unexpected(options.stop.stop_requested() ? stopped() : timed_out());
  }
  ex = Exchange{};
  auto status = wait_until(*pid, deadline, options.stop);
  if (!status) return std::unexpected(status.error());
  collected.status = *status;
  collected.error = std::move(error_text).take();
  return collected;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::expected<HiddenCommand, IoFailure> run_hidden(std::string_view program,
                                                   std::string_view argument,
                                                   std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  HiddenCommand check{std::string(program), {std::string(argument)}, {}};
  auto pid = spawn_hidden(check, Streams{});
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_until(*pid, deadline, {});
  if (!status) return std::unexpected(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                     "'" + std::string(program) + "' is not available on PATH or failed to execute"});
  }
  return HiddenCommand{std::string(program), {}, {}};
}

std::expected<CapturedRun, IoFailure> run_captured(const HiddenCommand& command,
                                                   std::chrono::milliseconds limit) {
  RunOptions options;
  options.limit = limit;
  auto run = run_collecting(command, false, options);
  if (!run) return std::unexpected(run.error());
  return CapturedRun{exit_code_of(run->status), std::move(run->output)};
}

std::expected<OutputRun, IoFailure> run_output(const HiddenCommand& command,
                                               const RunOptions& options) {
  auto run = run_collecting(command, true, options);
  if (!run) return std::unexpected(run.error());
  return OutputRun{exit_code_of(run->status), std::move(run->output), std::move(run->error)};
}

std::expected<pid_t, std::error_code> spawn_child(const ChildCommand& command) {
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = command.environment;
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<Fd> moved;  // copies of descriptors already at their number, closed once spawned
  bool input_placed = false;
  int first_closed = 3;
  for (auto [ours, theirs] : command.descriptors) {
    // dup2 onto itself would leave close-on-exec set.
    if (ours == theirs) {
      moved.emplace_back(::fcntl(ours, F_DUPFD_CLOEXEC, 0));
      ours = moved.back().get();
    }
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    input_placed = input_placed || theirs == 0;
    first_closed = std::max(first_closed, theirs + 1);
  }
  if (!input_placed) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                                    env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::unexpected(std::error_code(started, std::generic_category()));
  return pid;
}

}  // namespace quib::process
