// The `quib` command line: forms, usage errors, the call's JSON argument.
#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "quib/codec/codec.hpp"

namespace quib::cli {
namespace {

bool is_link(std::string_view arg) {
  return arg.size() > kLinkScheme.size() && arg.starts_with(kLinkScheme) &&
         arg[kLinkScheme.size()] == ':';
}

std::string in_quotes(std::string_view word) { return "'" + std::string(word) + "'"; }

std::expected<Invocation, std::string> parse_call(const std::vector<std::string>& args) {
  Call call;
  std::vector<std::string> positional;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg == "-" || !arg.starts_with('-')) {
      positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      call.help = true;
    } else if (arg == "--window" || arg == "-w" || arg.starts_with("--window=")) {
      if (arg.starts_with("--window=")) {
        call.window = arg.substr(9);
      } else if (i + 1 < args.size()) {
        call.window = args[++i];
      }
      if (call.window.empty()) return std::unexpected("--window needs a window label");
    } else {
      return std::unexpected("unknown option " + in_quotes(arg) + " for call");
    }
  }
  if (positional.empty()) return std::unexpected(std::string("call needs a COMMAND"));
  if (positional.size() > 2) {
    return std::unexpected("call takes one COMMAND and one JSON argument; got also " +
                           in_quotes(positional[2]));
  }
  call.command = positional[0];
  if (positional.size() == 2) call.argument = positional[1];
  return call;
}

std::expected<std::string, std::string> read_stream(std::istream& in, std::string_view name) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + std::string(name));
  return text;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<Invocation, std::string> parse(const std::vector<std::string>& args) {
  if (args.empty()) return Run{};
  const std::string& first = args[0];
  if (first == "call") return parse_call(args);
  if (first == "help") {
    if (args.size() > 2) {
      return std::unexpected("help takes at most one COMMAND; got also " + in_quotes(args[2]));
    }
    Help help;
    if (args.size() == 2) help.command = args[1];
    return help;
  }
  if (first == "-h" || first == "--help") {
    if (args.size() > 1) return std::unexpected(first + " takes nothing after it");
    return Help{};
  }
  if (first == "-V" || first == "--version" || first == "version") {
    if (args.size() > 1) return std::unexpected(first + " takes nothing after it");
    return Version{};
  }
  Run run;
  for (const auto& arg : args) {
    if (!is_link(arg)) {
      if (arg.starts_with('-')) return std::unexpected("unknown option " + in_quotes(arg));
      return std::unexpected(in_quotes(arg) + " is neither a command nor a " + std::string(kLinkScheme) +
                             ": link");
    }
    run.links.push_back(arg);
  }
  return run;
}

std::string usage_forms() {
  return "usage: quib                       start Quib (a second start brings the running copy forward)\n"
         "       quib quib://LINK...        start with deep links, or hand them to the running copy\n"
         "       quib call [--window LABEL] COMMAND [JSON | - | @FILE]\n"
         "                                  run one command and print its JSON reply\n"
         "       quib help [COMMAND]        list the commands, or one command's request fields\n"
         "       quib --version             print the version\n";
}

int usage_error(std::string_view message) {
  std::fprintf(stderr, "quib: %.*s\n\n%s", static_cast<int>(message.size()), message.data(),
               usage_forms().c_str());
  return kExitUsage;
}

int argument_error(std::string_view message) {
  std::fprintf(stderr, "quib: %.*s\n", static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

std::expected<std::string, std::string> read_argument(const std::optional<std::string>& argument) {
  if (!argument) {
    if (::isatty(STDIN_FILENO)) return std::string("{}");
    auto text = read_stream(std::cin, "standard input");
    if (text && blank(*text)) return std::string("{}");
    return text;
  }
  if (*argument == "-") {
    auto text = read_stream(std::cin, "standard input");
    if (text && blank(*text)) return std::string("{}");
    return text;
  }
  if (argument->starts_with('@')) {
    const std::string path = argument->substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
    return read_stream(in, path);
  }
  return *argument;
}

std::expected<void, std::string> check_json(std::string_view text) {
  auto value = codec::from_json_text<codec::Json>(text);
  if (value) return {};
  const codec::Error& error = value.error();
  std::string message = "the JSON argument does not read: " + error.message();
  if (error.line > 0) message += "\n" + excerpt(text, error.line, error.column);
  return std::unexpected(std::move(message));
}

std::string excerpt(std::string_view text, std::uint32_t line, std::uint32_t column) {
  constexpr std::size_t kBefore = 30;
  constexpr std::size_t kAfter = 20;
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    auto next = text.find('\n', start);
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  auto end = text.find('\n', start);
  // An error at the very start of a line (the input ended after a newline) is shown at the end
  // of the line before it.
  if (column == 0 && start > 0) {
    end = start - 1;
    start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string_view::npos || end == 0 ? 0 : start + 1;
    column = static_cast<std::uint32_t>(end - start + 1);
  }
  std::string_view row = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  std::size_t at = std::min<std::size_t>(column > 0 ? column - 1 : 0, row.size());
  std::size_t from = at > kBefore ? at - kBefore : 0;
  std::size_t to = std::min(row.size(), at + kAfter);
  // Cut at whole UTF-8 characters.
  auto continuation = [&](std::size_t i) {
    return i < row.size() && (static_cast<unsigned char>(row[i]) & 0xC0) == 0x80;
  };
  while (from > 0 && continuation(from)) --from;
  while (continuation(to)) ++to;

  std::string shown = from > 0 ? "..." : "";
  std::size_t caret = shown.size();
  for (std::size_t i = from; i < to; ++i) {
    unsigned char c = static_cast<unsigned char>(row[i]);
    if (i < at && !continuation(i)) ++caret;
    shown += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  if (to < row.size()) shown += "...";
  return "  " + shown + "\n  " + std::string(caret, ' ') + "^";
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

int print_reply(const std::expected<std::string, std::string>& reply) {
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return kExitFailed;
  }
  std::fwrite(reply->data(), 1, reply->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

}  // namespace quib::cli
