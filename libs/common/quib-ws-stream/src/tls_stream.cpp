// The TLS client stream: Beast's WebSocket over Asio's OpenSSL stream, instantiated here alone.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "beast_stream.hpp"

namespace quib::ws_stream {
namespace {

class TlsImpl final : public BeastImpl<ws::stream<beast::ssl_stream<TcpStream>>> {
 public:
  TlsImpl(const asio::any_io_executor& executor, asio::ssl::context& context) : BeastImpl(executor, context) {}

  ssl_st* tls_handle() override { return ws_.next_layer().native_handle(); }
  asio::awaitable<ErrorCode> tls_handshake() override {
    auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    co_return ec;
  }
};

}  // namespace

Stream Stream::tls_client(const asio::any_io_executor& executor, asio::ssl::context& context) {
  return Stream(std::make_unique<TlsImpl>(executor, context));
}

}  // namespace quib::ws_stream
