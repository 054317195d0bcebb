// The application's one way to run another program: no shell, standard streams away from the
// terminal, a time limit, and a program that outlives it killed with its process group. Only
// standard output can be collected; only run_with_input writes to a program's input.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quib::app_client {

struct IoFailure {
  std::error_code code;
  std::string message;
};

// A program to run: the caller adds its arguments.
struct HiddenCommand {
  std::string program;
  std::vector<std::string> args;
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

// Runs the command (no shell) with `input` written to its standard input, which is then closed,
// and its output streams on the null device; waits at most `limit` as run_hidden does. A
// non-zero exit fails with "'<program>' failed with exit status N". For programs that take a
// secret (the clipboard's text) on standard input rather than on the command line, where other
// processes can read it.
[[nodiscard]] std::expected<void, IoFailure> run_with_input(const HiddenCommand& command, std::string_view input,
                                                           std::chrono::milliseconds limit);

}  // namespace quib::app_client
