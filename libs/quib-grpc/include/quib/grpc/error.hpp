// The gRPC library's error: one kind per source of failure, each with the text it shows. The
// texts end up in failed commands and in stored connections and events, so they are fixed here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quib::tls {
class Error;
}

namespace quib::grpc {

// A gRPC status as a call ends with it.
struct GrpcStatus {
  int code = 0;  // the gRPC status code (0 OK ... 16 UNAUTHENTICATED)
  std::string message;
  std::map<std::string, std::string> metadata;  // the trailers that came with it, converted

  // "NotFound (5): no such record", or the code alone when there is no message.
  std::string text() const;
  bool operator==(const GrpcStatus&) const = default;
};

// The name of a status code ("NotFound"), "Unknown status code N" beyond the standard's.
std::string status_code_name(int code);

// A failed call as the call layer reports it: what went wrong and, when the server ended the
// call, its status.
struct GrpcStreamError {
  std::string message;
  std::optional<GrpcStatus> status;

  // "[NotFound (5): gone] gone" with a status, the message alone without one.
  std::string text() const;
  bool operator==(const GrpcStreamError&) const = default;
};

enum class ErrorKind : std::uint8_t {
  TlsError,                       // the TLS layer's own text
  GrpcStatusError,                // the status's text
  DescriptorError,                // "descriptor pool error: " and the pool's text
  DeserializerError,              // the JSON reader's text
  GrpcStreamError,                // GrpcStreamError::text()
  GrpcDecodeError,                // the protocol-buffer decoder's text
  GrpcInvalidMetadataKeyError,    // "invalid gRPC metadata key name"
  GrpcInvalidMetadataValueError,  // "failed to parse metadata value"
  IOError,                        // the operating system's text
  GenericError,                   // "GRPC error: " and the text
};

class Error {
 public:
  static Error tls(const tls::Error& error);
  static Error status(GrpcStatus status);
  static Error descriptor(std::string text) { return {ErrorKind::DescriptorError, std::move(text)}; }
  static Error deserializer(std::string text) { return {ErrorKind::DeserializerError, std::move(text)}; }
  static Error stream(GrpcStreamError error);
  static Error decode(std::string text) { return {ErrorKind::GrpcDecodeError, std::move(text)}; }
  // `key` and `value` are kept for the debug form only; the display texts are fixed.
  static Error invalid_metadata_key(std::string key) {
    return {ErrorKind::GrpcInvalidMetadataKeyError, std::move(key)};
  }
  static Error invalid_metadata_value(std::string value) {
    return {ErrorKind::GrpcInvalidMetadataValueError, std::move(value)};
  }
  static Error io(std::string text) { return {ErrorKind::IOError, std::move(text)}; }
  static Error generic(std::string text) { return {ErrorKind::GenericError, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  // The inner text: the generic text without its prefix, the reader's message, ...
  const std::string& text() const { return text_; }
  // The status of GrpcStatusError and of a GrpcStreamError that has one.
  const std::optional<GrpcStatus>& grpc_status() const { return status_; }

  // The display text.
  std::string message() const;
  // The variant name with its value: GenericError("Failed to get pool").
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
  std::optional<GrpcStatus> status_;
};

}  // namespace quib::grpc
