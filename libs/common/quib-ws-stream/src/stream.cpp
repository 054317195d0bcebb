// The stream: Beast's WebSocket over AnyTransport, instantiated here and nowhere else, the HTTP
// work of the server side, and the plain TCP transport.
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "message_block.hpp"
#include "quib/codec/utf8.hpp"
#include "transport.hpp"

namespace quib::ws_stream {

namespace http = beast::http;
namespace ws = beast::websocket;

namespace {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}
  explicit TcpTransport(const asio::any_io_executor& executor) : tcp_(executor) {}

  TcpStream& tcp() override { return tcp_; }
  void read_some(std::span<const asio::mutable_buffer> parts, IoHandler handler) override {
    tcp_.async_read_some(parts, std::move(handler));
  }
  void write_some(std::span<const asio::const_buffer> parts, IoHandler handler) override {
    tcp_.async_write_some(parts, std::move(handler));
  }
  void teardown(beast::role_type role, DoneHandler handler) override {
    if (!teardown_limit) {
      using ws::async_teardown;
      async_teardown(role, tcp_.socket(), std::move(handler));
      return;
    }
    asio::co_spawn(tcp_.get_executor(), bounded_teardown(role, *teardown_limit),
                   [handler = std::move(handler)](std::exception_ptr, ErrorCode ec) mutable { handler(ec); });
  }

 private:
  // Beast's teardown, its reads through the stream and so under its time limit: a client waits for
  // the server to end TCP (RFC 6455), even after failing the connection itself, and a peer that
  // never ends it held the connection for good. At the limit the stream closes the socket, and
  // the connection has ended as a teardown ends it: the close's own outcome is the one to tell.
  asio::awaitable<ErrorCode> bounded_teardown(beast::role_type role, Duration limit) {
    ErrorCode ec;
    if (role == beast::role_type::server) tcp_.socket().shutdown(asio::socket_base::shutdown_send, ec);
    tcp_.expires_after(limit);
    std::array<char, 2048> discarded;
    while (true) {
      auto [read_ec, size] = co_await tcp_.async_read_some(asio::buffer(discarded), kTuple);
      if (read_ec == asio::error::eof || read_ec == beast::error::timeout || (!read_ec && size == 0)) break;
      if (read_ec) co_return read_ec;
    }
    if (role == beast::role_type::client) tcp_.socket().shutdown(asio::socket_base::shutdown_send, ec);
    tcp_.socket().close(ec);
    co_return ErrorCode{};
  }

  TcpStream tcp_;
};

}  // namespace

Transport::~Transport() = default;
asio::awaitable<ErrorCode> Transport::tls_handshake() { co_return asio::error::operation_not_supported; }

struct MessageBuffer::Impl {
  explicit Impl(bool huge_pages) : buffer(huge_pages) {}
  std::string_view view() const { return {static_cast<const char*>(buffer.data().data()), buffer.size()}; }
  MessageBlock buffer;
};

MessageBuffer::MessageBuffer(bool huge_pages) : impl_(std::make_unique<Impl>(huge_pages)) {}
MessageBuffer::MessageBuffer(MessageBuffer&&) noexcept = default;
MessageBuffer& MessageBuffer::operator=(MessageBuffer&&) noexcept = default;
MessageBuffer::~MessageBuffer() = default;

std::string_view MessageBuffer::view() const { return impl_->view(); }
std::size_t MessageBuffer::size() const { return impl_->buffer.size(); }
std::size_t MessageBuffer::capacity() const { return impl_->buffer.capacity(); }
void MessageBuffer::clear() { impl_->buffer.clear(); }

// The operations run on the Impl, which stays where it is while the Stream around it moves.
struct Stream::Impl {
  explicit Impl(std::unique_ptr<Transport> transport) : ws(std::move(transport)) {}

  Transport& transport() { return ws.next_layer().get(); }
  TcpStream& tcp() { return transport().tcp(); }

  asio::awaitable<ErrorCode> connect(std::span<const asio::ip::tcp::endpoint> endpoints) {
    auto [ec, endpoint] = co_await tcp().async_connect(endpoints, kTuple);
    (void)endpoint;
    co_return ec;
  }

  asio::awaitable<ErrorCode> read_request(bool with_body) {
    beast::flat_buffer buffer;
    if (with_body) {
      http::request<http::string_body> full;
      auto [ec, size] = co_await http::async_read(ws.next_layer(), buffer, full, kTuple);
      (void)size;
      request = http::request<http::empty_body>(std::move(full.base()));
      co_return ec;
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    auto [ec, size] = co_await http::async_read(ws.next_layer(), buffer, parser, kTuple);
    (void)size;
    request = parser.release();
    co_return ec;
  }

  asio::awaitable<ErrorCode> refuse(Refusal status, std::string_view why) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(why);
    response.prepare_payload();
    response.keep_alive(false);
    auto [ec, size] = co_await http::async_write(ws.next_layer(), response, kTuple);
    (void)size;
    co_return ec;
  }

  asio::awaitable<ErrorCode> accept() {
    // The TLS stream is a client's alone.
    if (transport().tls_handle() != nullptr) co_return asio::error::operation_not_supported;
    auto [ec] = co_await ws.async_accept(request, kTuple);
    co_return ec;
  }

  asio::awaitable<ErrorCode> handshake(const std::string& host, const std::string& target, HandshakeAnswer& answer) {
    ws::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host, target, kTuple);
    answer.status = static_cast<int>(response.result_int());
    answer.reason = std::string(response.reason());
    answer.body = response.body();
    for (const auto& field : response) {
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    co_return ec;
  }

  asio::awaitable<ErrorCode> read(MessageBuffer::Impl& buffer) {
    const std::size_t start = buffer.buffer.size();
    // The message's room stops at the read limit and one byte: Beast asks for room before it
    // reads each frame's head, and a message that fills the limit may still end with an empty
    // frame. A frame that would pass the limit is refused by its head, before its bytes are read.
    const std::uint64_t limit = ws.read_message_max();
    constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    buffer.buffer.set_max_size(limit == 0 || limit >= kUnbounded - start - 1 ? kUnbounded
                                                                             : start + limit + 1);
    auto [ec, size] = co_await ws.async_read(buffer.buffer, kTuple);
    (void)size;
    if (ec || !ws.got_text()) co_return ec;
    // Beast checks a text's bytes as its frames come, but whether it stops inside a character
    // only at a final frame with bytes in it. A sender whose message fills its fragments exactly
    // ends with an empty one: the message's end is checked here, and fails the connection as
    // Beast's own check does.
    if (!codec::ends_inside_character(buffer.view().substr(start))) co_return ec;
    if (!closing) {
      closing = true;
      auto [close_ec] = co_await ws.async_close(ws::close_code::bad_payload, kTuple);
      (void)close_ec;  // the read's error is the one to tell
    }
    co_return ws::error::bad_frame_payload;
  }

  asio::awaitable<ErrorCode> write(std::span<const asio::const_buffer> parts, bool text) {
    ws.text(text);
    auto [ec, size] = co_await ws.async_write(parts, kTuple);
    (void)size;
    co_return ec;
  }

  asio::awaitable<ErrorCode> close(ws::close_reason reason) {
    // A read that failed the connection closes it: Beast answers a second close as it does one
    // after its own failures.
    if (closing) co_return asio::error::operation_aborted;
    closing = true;
    auto [ec] = co_await ws.async_close(reason, kTuple);
    co_return ec;
  }

  ws::stream<AnyTransport> ws;
  bool closing = false;  // a close frame is on its way: Beast takes one close per stream
  std::function<void(ControlFrame, std::string_view)> control;
  http::request<http::empty_body> request;  // the server side's upgrade request
};

Stream::Stream(asio::ip::tcp::socket socket) : Stream(std::make_unique<TcpTransport>(std::move(socket))) {}
Stream::Stream(const asio::any_io_executor& executor) : Stream(std::make_unique<TcpTransport>(executor)) {}
Stream::Stream(std::unique_ptr<Transport> transport) : impl_(std::make_unique<Impl>(std::move(transport))) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

asio::any_io_executor Stream::executor() const { return impl_->tcp().get_executor(); }
asio::ip::tcp::socket& Stream::socket() { return impl_->tcp().socket(); }
void Stream::close_socket() { impl_->tcp().close(); }
void Stream::expires_after(Duration limit) { impl_->tcp().expires_after(limit); }
void Stream::expires_never() { impl_->tcp().expires_never(); }
std::shared_ptr<const std::atomic<std::uint64_t>> Stream::bytes_written() const {
  return impl_->tcp().rate_policy().written();
}

asio::awaitable<ErrorCode> Stream::connect(std::span<const asio::ip::tcp::endpoint> endpoints) {
  return impl_->connect(endpoints);
}

ssl_st* Stream::tls_handle() { return impl_->transport().tls_handle(); }
asio::awaitable<ErrorCode> Stream::tls_handshake() { return impl_->transport().tls_handshake(); }

void Stream::handshake_timeout(Duration limit) {
  impl_->ws.set_option(ws::stream_base::timeout{limit, ws::stream_base::none(), false});
}
void Stream::read_message_max(std::uint64_t bytes) { impl_->ws.read_message_max(bytes); }
void Stream::teardown_limit(Duration limit) { impl_->transport().teardown_limit = limit; }
void Stream::write_buffer_bytes(std::size_t bytes) { impl_->ws.write_buffer_bytes(bytes); }
void Stream::auto_fragment(bool on) { impl_->ws.auto_fragment(on); }
void Stream::on_control(std::function<void(ControlFrame, std::string_view)> handler) {
  impl_->control = std::move(handler);
  impl_->ws.control_callback([impl = impl_.get()](ws::frame_type kind, beast::string_view payload) {
    if (!impl->control) return;
    const ControlFrame frame = kind == ws::frame_type::ping   ? ControlFrame::Ping
                               : kind == ws::frame_type::pong ? ControlFrame::Pong
                                                              : ControlFrame::Close;
    impl->control(frame, std::string_view(payload.data(), payload.size()));
  });
}

asio::awaitable<ErrorCode> Stream::read_request(bool with_body) { return impl_->read_request(with_body); }

bool Stream::request_is_upgrade() const { return ws::is_upgrade(impl_->request); }
std::string_view Stream::request_target() const {
  auto target = impl_->request.target();
  return {target.data(), target.size()};
}
std::optional<std::string_view> Stream::request_origin() const {
  auto origin = impl_->request.find(http::field::origin);
  if (origin == impl_->request.end()) return std::nullopt;
  return std::string_view(origin->value().data(), origin->value().size());
}

asio::awaitable<ErrorCode> Stream::refuse(Refusal status, std::string_view why) {
  return impl_->refuse(status, why);
}

asio::awaitable<ErrorCode> Stream::accept() { return impl_->accept(); }

void Stream::request_headers(std::vector<std::pair<std::string, std::string>> headers, bool drop_user_agent) {
  impl_->ws.set_option(
      ws::stream_base::decorator([headers = std::move(headers), drop_user_agent](ws::request_type& handshake) {
        if (drop_user_agent) handshake.erase(http::field::user_agent);
        for (const auto& [name, value] : headers) handshake.set(name, value);
      }));
}
asio::awaitable<ErrorCode> Stream::handshake(const std::string& host, const std::string& target,
                                             HandshakeAnswer& answer) {
  return impl_->handshake(host, target, answer);
}

asio::awaitable<ErrorCode> Stream::read(MessageBuffer& buffer) { return impl_->read(*buffer.impl_); }
bool Stream::got_text() const { return impl_->ws.got_text(); }
CloseReason Stream::reason() const {
  const auto& reason = impl_->ws.reason();
  return {static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
}
asio::awaitable<ErrorCode> Stream::write(std::span<const asio::const_buffer> parts, bool text) {
  return impl_->write(parts, text);
}
asio::awaitable<ErrorCode> Stream::close() { return impl_->close(ws::close_code::normal); }
asio::awaitable<ErrorCode> Stream::close(std::uint16_t code, std::string_view reason) {
  // Beast holds a reason of 123 bytes at most, a close frame's room.
  reason = reason.substr(0, ws::reason_string::static_capacity);
  return impl_->close(ws::close_reason(static_cast<ws::close_code>(code),
                                       beast::string_view(reason.data(), reason.size())));
}

bool is_closed(const ErrorCode& ec) { return ec == ws::error::closed; }
bool is_timeout(const ErrorCode& ec) { return ec == beast::error::timeout; }
bool is_message_too_big(const ErrorCode& ec) { return ec == ws::error::message_too_big; }
bool is_upgrade_declined(const ErrorCode& ec) { return ec == ws::error::upgrade_declined; }

}  // namespace quib::ws_stream
