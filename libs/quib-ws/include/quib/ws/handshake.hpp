// What a WebSocket handshake is made of: the request the connect works out (final URL, headers,
// TLS settings, message size) and the server's answer. Plain values; the socket work is in the
// manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/tls/tls.hpp"

namespace quib::ws {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Header name (without regard to ASCII case) to one value, in the order names were first set;
// setting a name that is present replaces its value.
class HeaderMap {
 public:
  void set(std::string name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Header>& entries() const { return entries_; }

 private:
  std::vector<Header> entries_;
};

struct HandshakeRequest {
  std::string url;  // the final URL, ws or wss
  HeaderMap headers;
  bool validate_certificates = true;
  std::optional<tls::ClientCertificateConfig> client_certificate;
  // Above 0: the largest message (and frame) the socket takes, and the largest one `send`
  // accepts. 0 or less: no limit.
  std::int32_t message_size = 0;
};

struct HandshakeResponse {
  std::int32_t status = 0;
  std::vector<Header> headers;  // in the order received, names in lower case; visible ASCII values only
};

// Why a handshake cannot carry this header, or none when it can: the name must be an HTTP token
// and the value must hold no control character but tab (a CR or LF would end the header early
// and let a value write headers of its own).
std::optional<std::string> header_refusal(std::string_view name, std::string_view value);

}  // namespace quib::ws
