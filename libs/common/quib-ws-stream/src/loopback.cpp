/*
 * Sets up a listening acceptor on IPv4 loopback and returns its port, or the failed step with its
 * error.
 */
#include "quib/ws_stream/loopback.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

namespace quib::ws_stream {

std::expected<std::uint16_t, ListenError> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, known only once bound, hence the local_endpoint call.
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::Listen, ec});
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ListenError{ListenError::Step::LocalAddress, ec});
  return local.port();
}

}  // namespace quib::ws_stream
