// The WebSocket client's one error. Every variant's message text is the carried error's own text
// with no prefix, so a failed WebSocket command answers exactly that text; the debug form is the
// variant's name and the carried value's debug form: WebSocketErr("Connection refused").
#pragma once

#include <cstdint>
#include <string>

namespace quib::models {
class ModelError;
}
namespace quib::templates {
class TemplateError;
}
namespace quib::tls {
class Error;
}

namespace quib::ws {

// Declaration order is the variant index.
enum class ErrorKind : std::uint8_t {
  WebSocketErr,   // the socket, the TLS session, the handshake or the protocol
  ModelError,     // the models library's
  TemplateError,  // the template engine's
  TlsError,       // the TLS configuration's
  GenericError,   // free text
};

class Error {
 public:
  using Kind = ErrorKind;

  static Error websocket(std::string text);
  static Error model(const models::ModelError& error);
  static Error template_error(const templates::TemplateError& error);
  static Error tls(const tls::Error& error);
  static Error generic(std::string text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message, std::string debug)
      : kind_(kind), message_(std::move(message)), debug_(std::move(debug)) {}
  Kind kind_;
  std::string message_;
  std::string debug_;  // the carried value's debug form
};

}  // namespace quib::ws
