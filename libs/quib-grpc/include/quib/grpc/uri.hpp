// A server address as the gRPC client dials it: "http://" for plain TCP (HTTP/2 with prior
// knowledge), "https://" for TLS. Only the scheme, host and port matter; a path is ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quib/grpc/error.hpp"

namespace quib::grpc {

struct GrpcUri {
  bool tls = false;
  std::string host;  // an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string text;  // as given

  // What the channel dials: "host:port".
  std::string target() const;
};

// GenericError "Failed to parse URL, {why}" for text that is not an absolute http or https URL
// with a host.
[[nodiscard]] std::expected<GrpcUri, Error> parse_uri(std::string_view text);

}  // namespace quib::grpc
