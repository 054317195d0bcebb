// The TLS client transport: Beast's ssl_stream over the TCP stream, its reads, writes, handshake
// and close_notify instantiated here alone. Beast's ssl_stream copies a write of small buffers
// into one, so a frame's header and payload go out as one TLS record.
#include <boost/beast/ssl/ssl_stream.hpp>

#include "transport.hpp"

namespace quib::ws_stream {
namespace {

class TlsTransport final : public Transport {
 public:
  TlsTransport(const asio::any_io_executor& executor, asio::ssl::context& context) : tls_(executor, context) {}

  TcpStream& tcp() override { return tls_.next_layer(); }
  ssl_st* tls_handle() override { return tls_.native_handle(); }
  asio::awaitable<ErrorCode> tls_handshake() override {
    auto [ec] = co_await tls_.async_handshake(asio::ssl::stream_base::client, kTuple);
    co_return ec;
  }

  void read_some(std::span<const asio::mutable_buffer> parts, IoHandler handler) override {
    tls_.async_read_some(parts, std::move(handler));
  }
  void write_some(std::span<const asio::const_buffer> parts, IoHandler handler) override {
    tls_.async_write_some(parts, std::move(handler));
  }
  void teardown(beast::role_type role, DoneHandler handler) override {
    using beast::websocket::async_teardown;
    if (!teardown_limit) {
      async_teardown(role, tls_, std::move(handler));
      return;
    }
    // Its close_notify reads go through the TCP stream, under that stream's time limit; reaching
    // it ends the connection as the teardown would (see the TCP transport's).
    tls_.next_layer().expires_after(*teardown_limit);
    auto executor = handler.get_executor();
    auto ended = [handler = std::move(handler)](ErrorCode ec) mutable {
      handler(ec == beast::error::timeout ? ErrorCode{} : ec);
    };
    async_teardown(role, tls_, asio::bind_executor(std::move(executor), std::move(ended)));
  }

 private:
  beast::ssl_stream<TcpStream> tls_;
};

}  // namespace

Stream Stream::tls_client(const asio::any_io_executor& executor, asio::ssl::context& context) {
  return Stream(std::make_unique<TlsTransport>(executor, context));
}

}  // namespace quib::ws_stream
