#include "binary.hpp"

#include <fmt/format.h>

#include "quib/codec/ascii.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::git::detail {

namespace fs = std::filesystem;

namespace {
// `git --version` answers at once; this only keeps a broken program from hanging a command.
constexpr std::chrono::seconds kVersionLimit{30};
}  // namespace

Result<process::HiddenCommand> check_git_available(const GitRunner& runner) {
  if (runner.stop_token().stop_requested()) return std::unexpected(Error::git_not_found());
  auto command = process::run_hidden(runner.program(), "--version", kVersionLimit);
  if (!command) return std::unexpected(Error::git_not_found());
  return std::move(*command);
}

Result<process::HiddenCommand> new_git_command(const GitRunner& runner, const fs::path& dir) {
  auto command = check_git_available(runner);
  if (!command) return command;
  command->args.emplace_back("-C");
  command->args.push_back(dir.string());
  return command;
}

void without_prompt(process::HiddenCommand& command) {
  command.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
}

std::string GitOutput::status() const {
  return exit_code < 0 ? std::string("signal") : fmt::format("exit status: {}", exit_code);
}

Result<GitOutput> run_git(const GitRunner& runner, const process::HiddenCommand& command,
                          std::string_view start_prefix, std::optional<std::string> input) {
  process::RunOptions options;
  options.input = std::move(input);
  options.stop = runner.stop_token();
  auto run = process::run_output(command, options);
  if (!run) {
    if (start_prefix.empty()) return std::unexpected(Error::io_text(run.error().message));
    return std::unexpected(Error::generic(std::string(start_prefix) + run.error().message));
  }
  GitOutput output;
  output.exit_code = run->exit_code;
  output.out = mask_url_credentials(codec::lossy_utf8(run->standard_output));
  output.err = mask_url_credentials(codec::lossy_utf8(run->standard_error));
  output.combined = output.out + output.err;
  // The phrases looked for are ASCII, so ASCII lower-casing finds them as well as Unicode's.
  output.lower = codec::ascii::lower(output.combined);
  return output;
}

Result<void> refuse_option(std::string_view what, std::string_view value) {
  if (value.starts_with('-')) {
    return std::unexpected(
        Error::generic(fmt::format("{} must not begin with '-': {}", what, value)));
  }
  return {};
}

std::string trimmed(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = codec::unicode_space_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (codec::unicode_space_length(text, start) == 0) break;
    text.remove_suffix(text.size() - start);
  }
  return std::string(text);
}

}  // namespace quib::git::detail

namespace quib::git {

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t scheme_end = text.find("://", at);
    if (scheme_end == std::string_view::npos) break;
    std::size_t authority = scheme_end + 3;
    // The authority ends at the path, a blank, a quote or the end of the line.
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\n' &&
           text[end] != '\r' && text[end] != '\t' && text[end] != '\'' && text[end] != '"' &&
           text[end] != '?' && text[end] != '#') {
      ++end;
    }
    std::size_t at_sign = text.rfind('@', end == 0 ? 0 : end - 1);
    std::size_t colon = text.find(':', authority);
    out.append(text.substr(at, authority - at));
    if (at_sign != std::string_view::npos && at_sign >= authority && at_sign < end &&
        colon < at_sign) {
      out.append(text.substr(authority, colon + 1 - authority));
      out.append("***");
      out.append(text.substr(at_sign, end - at_sign));
    } else {
      out.append(text.substr(authority, end - authority));
    }
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

bool reports_merge_conflict(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.starts_with("CONFLICT (") || line.starts_with("Automatic merge failed")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quib::git
