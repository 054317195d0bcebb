/*
 * Small helpers for URLs, content types, install kinds, child processes and stored responses. The
 * content type parser works on one string_view cursor that the token and space helpers shorten
 * from the front, so each step sees just what is left to read. Nothing here keeps state between
 * calls. Failures come back as an empty optional or an unexpected value, not as a partial result.
 */
#include "quib/app_client/util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "quib/shell/paths.hpp"

extern char** environ;

namespace quib::app_client {
namespace {

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns the longest run of token characters and moves the caller's view past it. An empty result
// means text is unchanged. The token points into the same buffer, so it stays valid while text
// moves on.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skip_space(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string url_with_default_scheme(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return "http://" + std::string(url);
}

// Gives a charset only if the whole value parses: "text/html; charset=utf-8" yields utf-8, but a
// later parameter without "=" discards it again. Spaces are skipped around ";" but not around "=".
std::optional<std::string> content_type_charset(std::string_view text) {
  skip_space(text);
  if (take_token(text).empty() || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  if (take_token(text).empty()) return std::nullopt;
  std::optional<std::string> charset;
  while (true) {
    skip_space(text);
    if (text.empty()) return charset;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_space(text);
    // A trailing ";" is accepted, so "text/html;" ends here with no charset.
    if (text.empty()) return charset;
    auto name = take_token(text);
    if (name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      bool closed = false;
      while (!text.empty()) {
        char c = text.front();
        text.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of closing it.
        if (c == '\\' && !text.empty()) {
          c = text.front();
          text.remove_prefix(1);
        }
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(take_token(text));
      if (value.empty()) return std::nullopt;
    }
    // The first charset wins; later ones must still be well formed.
    if (!charset && iequals(name, "charset")) charset = std::move(value);
  }
}

std::string install_kind_for(std::string_view executable_path) {
  // Must stay lower case, since the path's first 16 characters are lowered before comparing. As a
  // prefix it also matches "C:\Program Files (x86)".
  constexpr std::string_view kMachine = "c:\\program files";
  if (executable_path.size() < kMachine.size()) return "nsis";
  std::string head(executable_path.substr(0, kMachine.size()));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == kMachine ? "nsis-machine" : "nsis";
}

std::string install_kind() {
  auto path = shell::executable_path();
  return path ? install_kind_for(path->string()) : "nsis";
}

std::expected<HiddenCommand, IoFailure> run_hidden(std::string_view program, std::string_view argument) {
  std::string program_text(program);
  std::string argument_text(argument);
  // argv needs writable, null-terminated strings, which a string_view does not promise, hence the
  // two copies above.
  char* argv[] = {program_text.data(), argument_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int started = posix_spawnp(&pid, program_text.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, so errno is not read here.
  if (started != 0) {
    auto code = std::error_code(started, std::generic_category());
    return std::unexpected(IoFailure{code, code.message()});
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
    if (errno != EINTR) {
      auto code = std::error_code(errno, std::generic_category());
      return std::unexpected(IoFailure{code, code.message()});
    }
  }
  // Death by signal and a nonzero exit both count as unavailable.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                     "'" + program_text + "' is not available on PATH or failed to execute"});
  }
  return HiddenCommand{program_text, {}};
}

std::expected<ResponseBody, models::ModelError> http_response_with_content_type(
    models::ClientDbReader& db, std::string_view response_id) {
  auto response = db.get_http_response(response_id);
  if (!response) return std::unexpected(std::move(response.error()));
  // The content type stays empty unless a header matches; the first match is used.
  ResponseBody body{std::move(response->body_path), ""};
  for (const auto& header : response->headers) {
    if (iequals(header.name, "content-type")) {
      body.content_type = header.value;
      break;
    }
  }
  return body;
}

}  // namespace quib::app_client
