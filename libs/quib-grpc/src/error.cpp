// Display and debug texts of the library's error.
#include "quib/grpc/error.hpp"

#include <fmt/format.h>

#include <array>

#include "quib/codec/codec.hpp"
#include "quib/tls/tls.hpp"

namespace quib::grpc {

// The code is the index into the table, so the order of the names must follow gRPC's numbering: 5
// gives "NotFound" and 16 "Unauthenticated". Outside 0 to 16, 17 for instance, the number itself
// is put in the text.
std::string status_code_name(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",        "Cancelled",         "Unknown",           "InvalidArgument", "DeadlineExceeded",
      "NotFound",  "AlreadyExists",     "PermissionDenied",  "ResourceExhausted",
      "FailedPrecondition", "Aborted",  "OutOfRange",        "Unimplemented",   "Internal",
      "Unavailable", "DataLoss",        "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return fmt::format("Unknown status code {}", code);
}

// Code 5 with the message "no user" gives "NotFound (5): no user"; with an empty message the colon
// goes too, leaving "NotFound (5)".
std::string GrpcStatus::text() const {
  if (message.empty()) return fmt::format("{} ({})", status_code_name(code), code);
  return fmt::format("{} ({}): {}", status_code_name(code), code, message);
}

// With a status of code 14 and no status message, "lost" becomes "[Unavailable (14)] lost".
std::string GrpcStreamError::text() const {
  if (!status) return message;
  return fmt::format("[{}] {}", status->text(), message);
}

Error Error::tls(const tls::Error& error) { return {ErrorKind::TlsError, error.message()}; }

// The text is rendered before the status is moved from; the status is kept as well because debug()
// prints its code and message separately.
Error Error::status(GrpcStatus status) {
  Error error(ErrorKind::GrpcStatusError, status.text());
  error.status_ = std::move(status);
  return error;
}

// Only the bare message goes into the text. message() joins it with the status again, so storing
// the rendered form would show the status twice.
Error Error::stream(GrpcStreamError stream) {
  Error error(ErrorKind::GrpcStreamError, stream.message);
  error.status_ = std::move(stream.status);
  return error;
}

// The two metadata kinds have a fixed text and ignore the stored one. GenericError leaves the
// switch for the prefixed text at the end.
std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::TlsError:
    case ErrorKind::GrpcStatusError:
    case ErrorKind::DeserializerError:
    case ErrorKind::GrpcDecodeError:
    case ErrorKind::IOError: return text_;
    case ErrorKind::DescriptorError: return "descriptor pool error: " + text_;
    case ErrorKind::GrpcStreamError: return GrpcStreamError{text_, status_}.text();
    case ErrorKind::GrpcInvalidMetadataKeyError: return "invalid gRPC metadata key name";
    case ErrorKind::GrpcInvalidMetadataValueError: return "failed to parse metadata value";
    case ErrorKind::GenericError: break;
  }
  return "GRPC error: " + text_;
}

// The kind's numeric value is the index, so this table must keep the order of ErrorKind and grow
// with it. A GrpcStatusError that holds no status falls through to the plain form at the end.
std::string Error::debug() const {
  static constexpr std::array<std::string_view, 10> kNames = {
      "TlsError",        "GrpcStatusError", "DescriptorError",
      "DeserializerError", "GrpcStreamError", "GrpcDecodeError",
      "GrpcInvalidMetadataKeyError", "GrpcInvalidMetadataValueError", "IOError", "GenericError"};
  const std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == ErrorKind::GrpcStatusError && status_) {
    return fmt::format("{}({}, {})", name, status_->code, codec::to_debug(status_->message));
  }
  if (kind_ == ErrorKind::GrpcStreamError) {
    const std::string status = status_ ? fmt::format("Some({}, {})", status_->code,
                                                     codec::to_debug(status_->message))
                                       : "None";
    return fmt::format("{}(GrpcStreamError {{ message: {}, status: {} }})", name,
                       codec::to_debug(text_), status);
  }
  return fmt::format("{}({})", name, codec::to_debug(text_));
}

}  // namespace quib::grpc
