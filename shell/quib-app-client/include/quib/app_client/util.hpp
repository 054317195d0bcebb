// Small functions that command bodies and tasks of several subsystems share.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quib/models/client_db.hpp"

namespace quib::app_client {

// The text unchanged when it begins with "http://" or "https://" (exact case), else "http://"
// in front of the whole text.
std::string url_with_default_scheme(std::string_view url);

// The `charset` parameter of a media type ("text/html; charset=utf-8"); none when the text is
// not a media type or has no such parameter.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The installation kind sent to the update service: "nsis-machine" for an executable under the
// machine-wide program files folder, else "nsis" (also when the path is unknown).
std::string install_kind();
std::string install_kind_for(std::string_view executable_path);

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

// Every character above U+007F of UTF-8 text as \uXXXX (upper-case hex), characters above
// U+FFFF as their UTF-16 surrogate pair; ASCII is copied. Bytes that are not UTF-8 are taken
// as U+FFFD.
std::string escape_non_ascii(std::string_view text);

struct ResponseBody {
  std::optional<std::string> body_path;
  std::string content_type;  // empty when the response has no Content-Type header
};

// The response's body path and the value of its first header named content-type (ASCII case
// ignored).
[[nodiscard]] std::expected<ResponseBody, models::ModelError> http_response_with_content_type(
    models::ClientDbReader& db, std::string_view response_id);

}  // namespace quib::app_client
