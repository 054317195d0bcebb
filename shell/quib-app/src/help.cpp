// The help texts. A command's fields come from its request record's field table (key, JSON type,
// required or not), the one the command's decoder reads the payload with, so the two cannot
// disagree.
#include "help.hpp"

#include <algorithm>
#include <cstdio>

#include "cli.hpp"
#include "quib/app_client/app.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/codec/schema.hpp"

namespace quib::help {
namespace {

using app_client::app_commands::Router;

constexpr std::size_t kWidth = 100;

// Words after `indent`, wrapped at kWidth.
std::string wrapped(const std::vector<std::string>& words, std::size_t indent) {
  std::string out(indent, ' ');
  std::size_t column = indent;
  bool first = true;
  for (const auto& word : words) {
    if (!first && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out + "\n";
}

// `prefix` then the words of `text`, wrapped at kWidth under the first word.
std::string hanging(const std::string& prefix, std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    auto space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    if (space > at) words.emplace_back(text.substr(at, space - at));
    at = space + 1;
  }
  std::string body = wrapped(words, prefix.size());
  return prefix + body.substr(prefix.size());
}

// Levenshtein distance, for "did you mean".
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string unknown_command(std::string_view name, const Router& router) {
  std::string message = "no command named '" + std::string(name) + "'";
  std::vector<std::string> close;
  for (const auto& known : router.names()) {
    if (distance(name, known) <= 3) close.push_back(known);
  }
  if (!close.empty()) {
    message += "; did you mean";
    for (std::size_t i = 0; i < close.size(); ++i) message += (i ? ", " : " ") + close[i];
    message += "?";
  } else {
    message += " (`quib help` lists the commands)";
  }
  return message;
}

}  // namespace

int print_help() {
  std::string text =
      "quib: the core of an API client, headless. A running copy (`quib` with no arguments) owns\n"
      "its data directory; `quib call` runs one command against it, or in this process when no\n"
      "copy runs.\n\n";
  text += cli::usage_forms();
  text +=
      "\nThe JSON argument is JSON text, `-` for standard input, or `@FILE`; with none, standard\n"
      "input when it is not a terminal, else {}. Relative paths in it (a `filepath`, say) are\n"
      "taken from your working directory. `--window LABEL` calls as that window of the running\n"
      "copy (main_0 is the first; cmd_new_main_window opens main_1, main_2, ...).\n";
  auto data_dir = app_client::data_directory();
  text += "The data directory is $QUIB_DATA_DIR, else $XDG_DATA_HOME/<identifier>";
  text += data_dir ? "\n(here: " + data_dir->string() + ").\n" : ".\n";
  text += "\nCommands, by group (`quib help COMMAND` shows a command's request fields):\n";
  for (const auto& group : app_client::app_commands::command_groups()) {
    text += "  " + std::string(group.purpose) + ":\n";
    text += wrapped(group.commands, 4);
  }
  text +=
      "\nExit status: 0 success; 1 the command failed (its error is on standard error); 2 usage\n"
      "(an unknown form or option, or a JSON argument that does not read).\n";
  std::fputs(text.c_str(), stdout);
  return cli::kExitOk;
}

std::string command_help(std::string_view command) {
  const Router router = app_client::app_commands::build_router();
  const auto* entry = router.find(command);
  if (!entry) return {};
  std::string text = "quib call " + std::string(command) + " [JSON | - | @FILE]\n\n";
  const codec::Schema* schema = entry->request_schema();
  if (!schema) return text + "The request is any JSON value.\n";
  if (schema->fields.empty()) return text + "The request has no fields: {} (or nothing).\n";
  text += "The request is a JSON object with these members:\n";
  std::size_t key_width = 0;
  for (const auto& field : schema->fields) key_width = std::max(key_width, field.key.size());
  for (const auto& field : schema->fields) {
    std::string type;
    field.write_type(type);
    if (field.caller_path) type += "; a relative path is taken from your working directory";
    std::string prefix = "  " + std::string(field.key) + std::string(key_width - field.key.size() + 2, ' ');
    prefix += field.absent == codec::Absent::Required ? "required  " : "optional  ";
    text += hanging(prefix, type);
  }
  return text;
}

int print_command_help(std::string_view command) {
  std::string text = command_help(command);
  if (text.empty()) {
    std::fprintf(stderr, "quib: %s\n",
                 unknown_command(command, app_client::app_commands::build_router()).c_str());
    return cli::kExitUsage;
  }
  std::fputs(text.c_str(), stdout);
  return cli::kExitOk;
}

}  // namespace quib::help
