/*
 * Turns errors of several sources into one AppError made of a kind, a message and a debug text.
 * The constructors and factories store both texts undecorated; message() and debug() add the
 * kind's prefix or name from kKinds when they are read.
 */
#include "quib/app_client/app_error.hpp"

#include <array>

#include "quib/codec/codec.hpp"
#include "quib/commands/error.hpp"
#include "quib/models/error.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {
namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// Rows are looked up by the kind's numeric value, so their order must follow Kind's enumerators. A
// row out of place gives kinds their neighbour's name and prefix, and one left out of the 21 still
// compiles, as a last row with empty texts.
constexpr std::array<KindText, 21> kKinds{{
    {"TemplateError", ""},
    {"ModelError", ""},
    {"SyncError", ""},
    {"CryptoError", ""},
    {"HttpError", ""},
    {"GitError", ""},
    {"TimeoutElapsed", ""},
    {"WebsocketError", ""},
    {"PluginError", ""},
    {"ApiError", ""},
    {"QuibError", ""},
    {"CommandError", ""},
    {"ClipboardError", ""},
    {"OpenerError", ""},
    {"UpdaterError", "Updater error: "},
    {"JsonError", "JSON error: "},
    {"ShellError", "Quib shell error: "},
    {"EventSourceError", "Event source error: "},
    {"IOError", "I/O error: "},
    {"RequestError", "Request error: "},
    {"GenericError", ""},
}};

std::string debug_text(const std::string& text) { return codec::to_debug(text); }

}  // namespace

AppError::AppError(const models::ModelError& error)
    : AppError(Kind::ModelError, error.message(), error.debug()) {}

AppError::AppError(const commands::Error& error)
    : AppError(Kind::CommandError, error.message(), error.debug()) {}

AppError::AppError(const shell::ShellError& error)
    : AppError(Kind::ShellError, error.message(), error.debug()) {}

AppError AppError::json(const codec::Error& error) {
  return {Kind::JsonError, error.message(), "Error(" + debug_text(error.message()) + ")"};
}

AppError AppError::io(const std::error_code& code) {
  return {Kind::IOError, code.message(), "Os { code: " + std::to_string(code.value()) +
                                             ", message: " + debug_text(code.message()) + " }"};
}

AppError AppError::timeout_elapsed() { return {Kind::TimeoutElapsed, "deadline has elapsed", "Elapsed(())"}; }

AppError AppError::generic(std::string text) {
  // Built before the return, which moves text away.
  std::string debug = debug_text(text);
  return {Kind::GenericError, std::move(text), std::move(debug)};
}

AppError AppError::wrapped(Kind kind, std::string message, std::string debug) {
  return {kind, std::move(message), std::move(debug)};
}

std::string AppError::message() const {
  // A JsonError holding "bad input" reads "JSON error: bad input"; kinds with an empty prefix show
  // their message unchanged.
  return std::string(kKinds[static_cast<std::size_t>(kind_)].prefix) + message_;
}

std::string AppError::debug() const {
  // The name wraps the stored debug text, so a timeout reads TimeoutElapsed(Elapsed(())).
  return std::string(kKinds[static_cast<std::size_t>(kind_)].name) + "(" + debug_ + ")";
}

}  // namespace quib::app_client
