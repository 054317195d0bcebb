#include "ws_session.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quib::http::test_support {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
class Peer final : public WebSocketPeer {
 public:
  explicit Peer(Stream& stream) : ws_(stream) {}

  bool accept(const RawRequest& request, const Headers& headers) {
    ws_.set_option(websocket::stream_base::decorator([&](websocket::response_type& answer) {
      for (const auto& [name, value] : headers) answer.insert(name, value);
    }));
    beast::error_code ec;
    ws_.accept(request, ec);
    return !ec;
  }

  std::optional<Message> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason().reason;
        client_close_ = std::string(reason.data(), reason.size());
      }
      return std::nullopt;
    }
    return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  bool send(std::string_view data, bool text) override {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(boost::asio::buffer(data), ec);
    return !ec;
  }

  bool ping(std::string_view payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }

  void close(std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason frame(websocket::close_code::normal);
    frame.reason.assign(reason.data(), reason.size());
    ws_.close(frame, ec);
  }

  void drop() override {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  std::optional<std::string> client_close() const override { return client_close_; }

 private:
  websocket::stream<Stream&> ws_;
  std::optional<std::string> client_close_;
};

template <class Stream>
void serve(Stream& stream, const RawRequest& request, const Headers& headers,
           const WebSocketSession& session) {
  Peer<Stream> peer(stream);
  if (peer.accept(request, headers)) session(peer);
}

}  // namespace

void serve_websocket(boost::asio::ip::tcp::socket& stream, const RawRequest& request,
                     const Headers& headers, const WebSocketSession& session) {
  serve(stream, request, headers, session);
}

void serve_websocket(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                     const RawRequest& request, const Headers& headers,
                     const WebSocketSession& session) {
  serve(stream, request, headers, session);
}

}  // namespace quib::http::test_support
