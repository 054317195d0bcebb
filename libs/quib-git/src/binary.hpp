// Running the git program: the availability check before every run, commands bound to a
// directory, the run itself, and the texts derived from its output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quib/git/git.hpp"
#include "quib/process/process.hpp"

namespace quib::git::detail {

// `git --version` must run and exit with 0; else GitNotFound. A fresh command for git.
[[nodiscard]] Result<process::HiddenCommand> check_git_available(const GitRunner& runner);
// The same with "-C <dir>" first.
[[nodiscard]] Result<process::HiddenCommand> new_git_command(const GitRunner& runner,
                                                             const std::filesystem::path& dir);
// Asks for no credentials on a terminal: git fails instead.
void without_prompt(process::HiddenCommand& command);

// The run's output as texts. Passwords in URLs are masked before anything reads them.
struct GitOutput {
  int exit_code = 0;
  std::string out;       // standard output, invalid UTF-8 replaced
  std::string err;       // standard error, likewise
  std::string combined;  // out followed by err
  std::string lower;     // combined, lower-cased
  bool ok() const { return exit_code == 0; }
  bool has(std::string_view phrase) const { return lower.find(phrase) != std::string::npos; }
  std::string status() const;  // "exit status: N" for log lines
};

// Runs the command with standard input on the null device (or `input` written to it); a start
// or wait failure is `start_prefix` and the system's message as a GenericError, or IoError when
// `start_prefix` is empty.
[[nodiscard]] Result<GitOutput> run_git(const GitRunner& runner,
                                        const process::HiddenCommand& command,
                                        std::string_view start_prefix,
                                        std::optional<std::string> input = std::nullopt);

// A value from the front end that git would take for an option is refused.
[[nodiscard]] Result<void> refuse_option(std::string_view what, std::string_view value);

std::string trimmed(std::string_view text);

}  // namespace quib::git::detail
