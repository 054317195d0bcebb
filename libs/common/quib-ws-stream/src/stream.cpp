// The plain stream, the TCP and HTTP work both streams share, and the face over them. Beast's
// stream over TCP is instantiated here and nowhere else.
#include "beast_stream.hpp"

namespace quib::ws_stream {

MessageBuffer::MessageBuffer(bool huge_pages) : impl_(std::make_unique<Impl>(huge_pages)) {}
MessageBuffer::MessageBuffer(MessageBuffer&&) noexcept = default;
MessageBuffer& MessageBuffer::operator=(MessageBuffer&&) noexcept = default;
MessageBuffer::~MessageBuffer() = default;

std::string_view MessageBuffer::view() const {
  return {static_cast<const char*>(impl_->buffer.cdata().data()), impl_->buffer.size()};
}
std::size_t MessageBuffer::size() const { return impl_->buffer.size(); }
void MessageBuffer::clear() { impl_->buffer.clear(); }

asio::awaitable<ErrorCode> Stream::Impl::tls_handshake() { co_return asio::error::operation_not_supported; }

using PlainImpl = BeastImpl<ws::stream<TcpStream>>;

Stream::Stream(asio::ip::tcp::socket socket) : impl_(std::make_unique<PlainImpl>(std::move(socket))) {}
Stream::Stream(const asio::any_io_executor& executor) : impl_(std::make_unique<PlainImpl>(executor)) {}
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
  auto [ec, endpoint] = co_await impl_->tcp().async_connect(endpoints, kTuple);
  (void)endpoint;
  co_return ec;
}

ssl_st* Stream::tls_handle() { return impl_->tls_handle(); }
asio::awaitable<ErrorCode> Stream::tls_handshake() { return impl_->tls_handshake(); }

void Stream::handshake_timeout(Duration limit) { impl_->set_timeout(limit); }
void Stream::read_message_max(std::uint64_t bytes) { impl_->read_message_max(bytes); }
void Stream::write_buffer_bytes(std::size_t bytes) { impl_->write_buffer_bytes(bytes); }
void Stream::auto_fragment(bool on) { impl_->auto_fragment(on); }
void Stream::on_control(std::function<void(ControlFrame, std::string_view)> handler) {
  impl_->control = std::move(handler);
  impl_->watch_control();
}

asio::awaitable<ErrorCode> Stream::read_request(bool with_body) {
  beast::flat_buffer buffer;
  if (with_body) {
    http::request<http::string_body> request;
    auto [ec, size] = co_await http::async_read(impl_->tcp(), buffer, request, kTuple);
    (void)size;
    impl_->request = http::request<http::empty_body>(std::move(request.base()));
    co_return ec;
  }
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  auto [ec, size] = co_await http::async_read(impl_->tcp(), buffer, parser, kTuple);
  (void)size;
  impl_->request = parser.release();
  co_return ec;
}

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
  http::response<http::string_body> response{static_cast<http::status>(status), impl_->request.version()};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::string(why);
  response.prepare_payload();
  response.keep_alive(false);
  auto [ec, size] = co_await http::async_write(impl_->tcp(), response, kTuple);
  (void)size;
  co_return ec;
}

asio::awaitable<ErrorCode> Stream::accept() { return impl_->accept(); }

void Stream::request_headers(std::vector<std::pair<std::string, std::string>> headers, bool drop_user_agent) {
  impl_->decorate(std::move(headers), drop_user_agent);
}
asio::awaitable<ErrorCode> Stream::handshake(const std::string& host, const std::string& target,
                                             HandshakeAnswer& answer) {
  return impl_->handshake(host, target, answer);
}

asio::awaitable<ErrorCode> Stream::read(MessageBuffer& buffer) { return impl_->read(*buffer.impl_); }
bool Stream::got_text() const { return impl_->got_text(); }
CloseReason Stream::reason() const { return impl_->reason(); }
asio::awaitable<ErrorCode> Stream::write(std::span<const asio::const_buffer> parts, bool text) {
  return impl_->write(parts, text);
}
asio::awaitable<ErrorCode> Stream::close() { return impl_->close(); }

bool is_closed(const ErrorCode& ec) { return ec == ws::error::closed; }
bool is_timeout(const ErrorCode& ec) { return ec == beast::error::timeout; }
bool is_message_too_big(const ErrorCode& ec) { return ec == ws::error::message_too_big; }
bool is_upgrade_declined(const ErrorCode& ec) { return ec == ws::error::upgrade_declined; }

}  // namespace quib::ws_stream
