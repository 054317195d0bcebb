// The application's error: one variant per wrapped error plus free text. Its message text is
// what a failed command answers; a wrapped error of the system's own libraries prints its own
// text unchanged, the others behind a fixed prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quib::codec {
struct Error;
}
namespace quib::models {
class ModelError;
}
namespace quib::commands {
class Error;
}
namespace quib::shell {
struct ShellError;
}

namespace quib::app_client {

// Declaration order is the variant index.
enum class AppErrorKind : std::uint8_t {
  TemplateError,     // the wrapped text
  ModelError,        // the wrapped text
  SyncError,         // the wrapped text
  CryptoError,       // the wrapped text
  HttpError,         // the wrapped text
  GitError,          // the wrapped text
  TimeoutElapsed,    // "deadline has elapsed"
  WebsocketError,    // the wrapped text
  PluginError,       // the wrapped text
  ApiError,          // the wrapped text (the HTTP client's)
  QuibError,         // the wrapped text
  CommandError,      // the wrapped text
  ClipboardError,    // the wrapped text
  OpenerError,       // the wrapped text
  UpdaterError,      // "Updater error: {}"
  JsonError,         // "JSON error: {}"
  ShellError,        // "Quib shell error: {}"
  EventSourceError,  // "Event source error: {}"
  IOError,           // "I/O error: {}"
  RequestError,      // "Request error: {}"
  GenericError,      // the text alone
};

// The name of the shell in ShellError's text.
inline constexpr std::string_view kShellName = "Quib shell";

class AppError {
 public:
  using Kind = AppErrorKind;

  AppError(const models::ModelError& error);    // NOLINT: the conversion of a failure passed up
  AppError(const commands::Error& error);       // NOLINT
  AppError(const shell::ShellError& error);     // NOLINT
  static AppError json(const codec::Error& error);
  static AppError io(const std::error_code& code);
  static AppError timeout_elapsed();
  static AppError generic(std::string text);
  // An error of a library whose error reaches this one as its message text and debug form.
  static AppError wrapped(Kind kind, std::string message, std::string debug);

  Kind kind() const { return kind_; }
  // The display text; never fails.
  std::string message() const;
  // The variant name and the payload's debug form: GenericError("No windows open").
  std::string debug() const;

 private:
  AppError(Kind kind, std::string message, std::string debug)
      : kind_(kind), message_(std::move(message)), debug_(std::move(debug)) {}
  Kind kind_;
  std::string message_;
  std::string debug_;
};

}  // namespace quib::app_client
