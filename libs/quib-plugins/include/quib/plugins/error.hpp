// The plugin library's error: fifteen variants in a fixed order. Three wrap another library's
// error and print its text unchanged; the others print a fixed text, followed by what they
// carry. The application and command errors wrap it and show its message as it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace quib::codec {
struct Error;
}
namespace quib::models {
class ModelError;
}

namespace quib::plugins {

struct InternalEvent;

// Declaration order is the variant index and the order of the debug form's names.
enum class ErrorKind : std::uint8_t {
  CryptoErr,                // the wrapped text
  DbErr,                    // the wrapped text
  TemplateErr,              // the wrapped text
  IoErr,                    // "IO error: {}"
  GrpcSendErr,              // "Grpc send error: channel closed"
  RequestError,             // "Failed to send request: {}"
  JsonErr,                  // "JSON error: {}"
  ApiErr,                   // "API Error: {}"
  TimeoutElapsed,           // "Timeout elapsed: deadline has elapsed"
  PluginNotFoundErr,        // "Plugin not found: {}"
  AuthPluginNotFound,       // "Auth plugin not found: {}"
  PluginErr,                // "Plugin error: {}"
  ZipError,                 // "zip error: {}"
  ClientNotInitializedErr,  // "Client not initialized error"
  UnknownEventErr,          // "Unknown event received"
};

class Error {
 public:
  using Kind = ErrorKind;

  static Error db(const models::ModelError& error);
  static Error json(const codec::Error& error);
  static Error io(const std::error_code& code);
  static Error io(std::string text);
  // The event that could not be queued toward the runtime: its connection is gone.
  static Error grpc_send(std::shared_ptr<const InternalEvent> unsent);
  static Error timeout_elapsed();
  static Error plugin_not_found(std::string text);
  static Error auth_plugin_not_found(std::string text);
  static Error plugin(std::string text);
  static Error client_not_initialized();
  static Error unknown_event();
  // A variant that carries another library's error, given by its message and debug form
  // (encryption, templates, the HTTP client, the registry, zip archives).
  static Error wrapped(Kind kind, std::string message, std::string debug);

  Kind kind() const { return kind_; }
  // What the variant carries: the wrapped error's text, or the carried text.
  const std::string& text() const { return text_; }
  // The event a GrpcSendErr did not send; null for every other variant.
  const std::shared_ptr<const InternalEvent>& unsent() const { return unsent_; }
  std::string message() const;
  // The variant's name, and what it carries in its debug form: PluginErr("x"),
  // ClientNotInitializedErr.
  std::string debug() const;

 private:
  Error(Kind kind, std::string text, std::string debug)
      : kind_(kind), text_(std::move(text)), debug_(std::move(debug)) {}
  Kind kind_;
  std::string text_;
  std::string debug_;  // the carried value's debug form
  std::shared_ptr<const InternalEvent> unsent_;
};

}  // namespace quib::plugins
