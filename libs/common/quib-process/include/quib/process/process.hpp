// The project's one way to run another program: no shell, standard streams away from the
// terminal, a process group of its own that is ended whole when the run ends early (a time
// limit or a stop request: SIGTERM, so that a program can undo what it half made, and SIGKILL a
// second later), and every byte of output read while the program runs, so a chatty program
// never blocks on a full pipe. Nothing here reads the program's output for meaning.
//
// Thread-safety: the functions keep no state; any thread may call them, each run blocks its
// caller until the program has ended and been reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quib::process {

struct IoFailure {
  std::error_code code;
  std::string message;
};

// A program to run: the caller adds its arguments and any environment variables it sets on top
// of the caller's own environment. A command whose program, arguments or variables hold a NUL
// byte never starts: every run fails with std::errc::invalid_argument ("an argument holds a NUL
// byte, which would cut it short").
struct HiddenCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs `program argument` (looked up on PATH, no shell) with its standard streams on the null
// device and waits for it, at most `limit`; a program still running then is killed with its
// process group and the run fails with "timed out". A start failure is given as it came; a
// non-zero exit is the not-found error "'<program>' is not available on PATH or failed to
// execute". On success, a fresh command for the same program without arguments.
[[nodiscard]] std::expected<HiddenCommand, IoFailure> run_hidden(
    std::string_view program, std::string_view argument,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

struct CapturedRun {
  int exit_code = 0;
  std::string standard_output;
};

// Runs the command (no shell) with standard input and error on the null device and collects its
// standard output, waiting at most `limit` as run_hidden does. A program killed by a signal has
// exit code -1.
[[nodiscard]] std::expected<CapturedRun, IoFailure> run_captured(const HiddenCommand& command,
                                                                 std::chrono::milliseconds limit);

inline constexpr std::size_t kMaxErrorBytes = std::size_t{1} << 20;

struct RunOptions {
  // Written to the program's standard input, which is then closed; none puts standard input on
  // the null device, so a program can never wait for a terminal.
  std::optional<std::string> input;
  // None: the program runs until it exits (or until `stop`).
  std::optional<std::chrono::milliseconds> limit;
  // A stop request kills the program's process group; the run then fails with "stopped".
  std::stop_token stop;
  // Past this much standard error only its first and last halves are kept, with the count of
  // the bytes left out between them: a program that never stops writing there (git repeating a
  // remote's messages) must not fill the memory, and its last words say why it ended.
  std::size_t max_error_bytes = kMaxErrorBytes;
};

struct OutputRun {
  int exit_code = 0;  // -1 for a program killed by a signal
  std::string standard_output;
  std::string standard_error;
};

// Runs the command collecting both output streams, as the options say.
[[nodiscard]] std::expected<OutputRun, IoFailure> run_output(const HiddenCommand& command,
                                                             const RunOptions& options);

// A program started beside the caller and left running; the caller watches and reaps it.
struct ChildCommand {
  std::string program;  // a path: not looked up on PATH
  std::vector<std::string> args;
  std::vector<std::string> environment;  // "NAME=value" entries; the caller's own when empty
  // Each descriptor of the caller's given to the child, as {ours, its number in the child}.
  std::vector<std::pair<int, int>> descriptors;
};

// Starts the command (no shell) in a process group of its own, with no signal blocked, standard
// input on the null device unless `descriptors` places one there, standard output and error the
// caller's unless placed, and no other descriptor of the caller's: a copy of one of its sockets
// would keep that socket open past its close. The child's pid, or why it could not start.
[[nodiscard]] std::expected<pid_t, std::error_code> spawn_child(const ChildCommand& command);

}  // namespace quib::process
