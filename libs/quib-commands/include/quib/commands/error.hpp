// The command library's error: five variants that wrap another library's error and print its
// text unchanged, two with a prefix of their own (JSON, I/O) and free text. At the command
// boundary it becomes the application error's CommandError, again without a prefix.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace quib::codec {
struct Error;
}
namespace quib::models {
class ModelError;
}

namespace quib::commands {

// Declaration order is the variant index.
enum class ErrorKind : std::uint8_t {
  CoreError,      // the wrapped text
  ModelError,     // the wrapped text
  PluginError,    // the wrapped text
  CryptoError,    // the wrapped text
  TemplateError,  // the wrapped text
  JsonError,      // "JSON error: {}"
  IoError,        // "I/O error: {}"
  GenericError,   // the text alone
};

class Error {
 public:
  using Kind = ErrorKind;

  static Error model(const models::ModelError& error);
  static Error json(const codec::Error& error);
  static Error io(const std::error_code& code);
  static Error io(std::string text);
  static Error generic(std::string text);
  // A wrapped library error given by its message text and debug form: for the libraries whose
  // errors reach this one as texts (core, plugins, encryption, templates).
  static Error wrapped(Kind kind, std::string message, std::string debug);

  Kind kind() const { return kind_; }
  std::string message() const;
  // The variant name and the payload's debug form: ModelError(ModelNotFound("x")).
  std::string debug() const;

 private:
  Error(Kind kind, std::string message, std::string debug)
      : kind_(kind), message_(std::move(message)), debug_(std::move(debug)) {}
  Kind kind_;
  std::string message_;  // the payload's text
  std::string debug_;    // the payload's debug form
};

}  // namespace quib::commands
