// The `quib` command line: its forms, the reading of a call's JSON argument and the checking of
// it. Shared by the small `quib` front (which answers calls against a running copy itself) and
// the whole program; it knows nothing of the application.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quib::cli {

// Exit statuses, as curl, git and jq use them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The only links a start takes (and hands to a running copy).
inline constexpr std::string_view kLinkScheme = "quib";

struct Run {
  std::vector<std::string> links;
};
struct Call {
  std::string command;
  std::string window;                   // empty: the first window
  std::optional<std::string> argument;  // JSON text, "-" or "@FILE"; none: standard input or {}
  bool help = false;                    // `quib call COMMAND --help`
};
struct Help {
  std::optional<std::string> command;
};
struct Version {};
using Invocation = std::variant<Run, Call, Help, Version>;

// The invocation `args` (without the program name) asks for, or the usage error's text.
[[nodiscard]] std::expected<Invocation, std::string> parse(const std::vector<std::string>& args);

// The forms, one per line, for usage errors and the head of --help.
std::string usage_forms();

// Prints "quib: MESSAGE", the forms, and gives kExitUsage.
int usage_error(std::string_view message);
// Prints "quib: MESSAGE" (an argument that cannot be read, or does not read as JSON) and gives
// kExitUsage.
int argument_error(std::string_view message);

// The call's JSON text: the argument itself, standard input for "-" (and for no argument when
// standard input is not a terminal; empty input there means {}), or a file's content for "@FILE".
[[nodiscard]] std::expected<std::string, std::string> read_argument(
    const std::optional<std::string>& argument);

// Checks that `text` is one JSON value, as the command's reader will read it. The error gives the
// reader's message with its line and column, and a short excerpt of the text at that place.
[[nodiscard]] std::expected<void, std::string> check_json(std::string_view text);

// The excerpt of `text` around a 1-based line and byte column: at most a few dozen bytes of that
// line, then a caret under the place: two lines of two-space indent, the last without a newline.
std::string excerpt(std::string_view text, std::uint32_t line, std::uint32_t column);

// The working directory, for the call to carry (empty when it cannot be read).
std::string working_directory();

// Prints a call's reply (its JSON on standard output, or its error on standard error) and gives
// the exit status.
int print_reply(const std::expected<std::string, std::string>& reply);

}  // namespace quib::cli
