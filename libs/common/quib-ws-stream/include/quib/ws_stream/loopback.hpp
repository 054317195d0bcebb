// Listening on 127.0.0.1 at a port the system picks: how each of the program's local servers (the
// IPC server, the asset route, the plugin runtime's server) opens its listener. Nothing here
// listens on another address.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quib::ws_stream {

struct ListenError {
  enum class Step {
    Listen,        // opening, binding or listening
    LocalAddress,  // reading back the port that was given
  };
  Step step;
  boost::system::error_code code;
};

// Opens `acceptor` on 127.0.0.1 at a free port and listens with the system's longest backlog;
// answers the port. Accepting is the caller's.
[[nodiscard]] std::expected<std::uint16_t, ListenError> listen_on_loopback(
    boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace quib::ws_stream
