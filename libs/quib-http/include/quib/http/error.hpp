// The HTTP layer's one error type. Its message text is what a user reads on a failed send.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quib/tls/tls.hpp"

namespace quib::http {

// Declaration order is the variant index of the debug form.
enum class ErrorKind : std::uint8_t {
  Client,                // "Client error: {}"
  TlsError,              // the TLS error's own message
  NativeTlsError,        // "Native TLS error: {}"
  IoError,               // "IO error: {}"
  RequestError,          // "Request failed with {}"
  RequestCanceledError,  // "Request canceled"
  RequestTimeout,        // "Timeout of {} reached"
  DecompressionError,    // "Decompression error: {}"
  BodyReadError,         // "Failed to read response body: {}"
};

class Error {
 public:
  static Error client(std::string text) { return Error(ErrorKind::Client, std::move(text)); }
  static Error tls(tls::Error error);
  static Error native_tls(std::string text) { return Error(ErrorKind::NativeTlsError, std::move(text)); }
  static Error io(std::string text) { return Error(ErrorKind::IoError, std::move(text)); }
  static Error request(std::string text) { return Error(ErrorKind::RequestError, std::move(text)); }
  static Error canceled() { return Error(ErrorKind::RequestCanceledError, {}); }
  static Error timeout(std::chrono::nanoseconds limit);
  static Error decompression(std::string text) {
    return Error(ErrorKind::DecompressionError, std::move(text));
  }
  static Error body_read(std::string text) { return Error(ErrorKind::BodyReadError, std::move(text)); }

  ErrorKind kind() const { return kind_; }
  // The carried text (for a time-out, the duration as the message writes it).
  const std::string& text() const { return text_; }
  std::string message() const;
  std::string debug() const;
  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
};

// A duration in its short form: "30s", "1.5s", "250ms", "10µs", "7ns".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace quib::http
