// The client WebSocket: the handshake within a time limit, then messages both ways, over the
// shared WebSocket stream (Beast's, compiled once in quib::ws_stream). The only source of the
// library that sees Asio's TLS and OpenSSL's session calls.
#include "socket.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quib/codec/utf8.hpp"
#include "quib/checks/checks.hpp"
#include "quib/http/text.hpp"
#include "quib/http/types.hpp"
#include "quib/tls/openssl.hpp"
#include "quib/ws_stream/stream.hpp"
#include "quib/ws/log.hpp"
#include "quib/ws/url.hpp"

namespace quib::ws::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using models::WebsocketEventType;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The socket's write buffer, as the request's socket configuration asks.
constexpr std::size_t kWriteBufferBytes = 131072;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

using http::text::lower;

// The largest message a socket reads: the request's message size setting, or with none (0 or
// less) the largest the setting can name (see open()).
std::uint64_t read_limit(std::int32_t message_size) {
  return static_cast<std::uint64_t>(message_size > 0 ? message_size : std::numeric_limits<std::int32_t>::max());
}

// Beast refuses a message by the head of the frame that takes it past the limit, and keeps that
// head: the message's own size is not known here, only that it passed the limit.
std::string too_big(std::int32_t message_size) {
  if (message_size > 0) {
    return fmt::format("The server sent a message of more than {} bytes, the request's message size setting "
                       "(settingRequestMessageSize)",
                       message_size);
  }
  return fmt::format("The server sent a message of more than {} bytes, the most a message can be with the "
                     "request's message size setting (settingRequestMessageSize) at {}, no limit",
                     read_limit(message_size), message_size);
}

class StreamSocket final : public Socket {
 public:
  StreamSocket(asio::any_io_executor executor, std::unique_ptr<asio::ssl::context> tls, ws_stream::Stream ws,
               std::int32_t message_size)
      : executor_(std::move(executor)), tls_(std::move(tls)), ws_(std::move(ws)), message_size_(message_size) {
    ws_.on_control([this](ws_stream::ControlFrame kind, std::string_view payload) {
      // A close frame ends the read that sees it; the read hands it on.
      if (!control_ || kind == ws_stream::ControlFrame::Close) return;
      control_({kind == ws_stream::ControlFrame::Ping ? WebsocketEventType::Ping : WebsocketEventType::Pong,
                bytes_of(payload)});
    });
  }

  const asio::any_io_executor& executor() const override { return executor_; }
  void on_control(std::function<void(models::WebsocketMessage)> handler) override {
    control_ = std::move(handler);
  }

  asio::awaitable<ReadOutcome> read() override {
    buffer_.clear();
    auto ec = co_await ws_.read(buffer_);
    ReadOutcome out;
    if (!ec) {
      out.message.type = ws_.got_text() ? WebsocketEventType::Text : WebsocketEventType::Binary;
      out.message.payload = bytes_of(buffer_.view());
      co_return out;
    }
    if (aborted_) {
      out.end = ReadEnd::Aborted;
      co_return out;
    }
    // Beast ends a read with `closed` when the peer closed first, and with operation_aborted
    // when our own close took over the reading and got the peer's answer.
    const bool peer_closed = ws_stream::is_closed(ec);
    if (peer_closed || (closing_ && ec == asio::error::operation_aborted && ws_.reason().code != 0)) {
      out.end = ReadEnd::Closed;
      out.message.type = WebsocketEventType::Close;
      out.message.payload = bytes_of(ws_.reason().reason);
      co_return out;
    }
    if (closing_ && ec == asio::error::operation_aborted) {
      out.end = ReadEnd::Ended;
      co_return out;
    }
    out.end = ReadEnd::Failed;
    if (ws_stream::is_message_too_big(ec)) {
      out.error = too_big(message_size_);
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      out.error = "Connection reset without closing handshake";
    } else {
      out.error = ec.message();
    }
    co_return out;
  }

  asio::awaitable<std::expected<void, std::string>> write(models::WebsocketMessage message) override {
    const asio::const_buffer part = asio::buffer(message.payload);
    auto ec = co_await ws_.write(std::span(&part, 1), message.type == WebsocketEventType::Text);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> close() override {
    closing_ = true;
    auto ec = co_await ws_.close();
    if (ec && !aborted_) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
  }

  void abort() override {
    aborted_ = true;
    ws_.close_socket();
  }

 private:
  asio::any_io_executor executor_;  // the socket's strand
  std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  ws_stream::Stream ws_;
  ws_stream::MessageBuffer buffer_;
  std::function<void(models::WebsocketMessage)> control_;
  const std::int32_t message_size_;  // the request's setting, as the handshake was given it
  bool closing_ = false;
  bool aborted_ = false;
};

struct OutsideLookup;

// One connection attempt, shared with its watchdog: the timer closes the socket when the limit
// passes, and `done` keeps a late timer from touching a socket the attempt has handed on. Both
// run on the attempt's strand.
struct Attempt {
  Attempt(const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> context)
      : tls(std::move(context)),
        ws(tls ? ws_stream::Stream::tls_client(executor, *tls) : ws_stream::Stream(executor)),
        resolver(executor),
        timer(executor),
        lookup_wait(executor) {}
  std::unique_ptr<asio::ssl::context> tls;  // wss only
  ws_stream::Stream ws;
  tcp::resolver resolver;
  asio::steady_timer timer;
  asio::steady_timer lookup_wait;  // cancelled when a lookup on another thread answers
  std::shared_ptr<OutsideLookup> lookup;  // a lookup on another thread, when it took one
  ~Attempt();
  bool done = false;
  bool timed_out = false;
  bool stopped = false;  // by the HandshakeStop

  // What the watchdog and a stop do: the step under way fails at once.
  void end() {
    resolver.cancel();
    lookup_wait.cancel();
    ws.close_socket();
  }
  bool ended() const { return timed_out || stopped; }
};

using Endpoints = std::vector<tcp::endpoint>;

// Asio's resolver's lookup and error codes, without its resolver: the lookup's thread then
// touches nothing of the io_context's.
std::pair<boost::system::error_code, Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  switch (rc) {
    case 0: break;
    case EAI_AGAIN: return {asio::error::host_not_found_try_again, {}};
    case EAI_BADFLAGS: return {asio::error::invalid_argument, {}};
    case EAI_FAIL: return {asio::error::no_recovery, {}};
    case EAI_FAMILY: return {asio::error::address_family_not_supported, {}};
    case EAI_MEMORY: return {asio::error::no_memory, {}};
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return {asio::error::host_not_found, {}};
    case EAI_SERVICE: return {asio::error::service_not_found, {}};
    case EAI_SOCKTYPE: return {asio::error::socket_type_not_supported, {}};
    default: return {boost::system::error_code(errno, asio::error::get_system_category()), {}};
  }
  Endpoints endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return {boost::system::error_code(), std::move(endpoints)};
}

// A lookup on a thread of the connect's `lookups`, shared with the attempt that waits for it.
struct OutsideLookup {
  std::mutex mutex;
  bool done = false;
  boost::system::error_code error;
  Endpoints endpoints;
  // Set while the attempt waits, and taken off when it ends: called under the lock, so the
  // attempt, and with it its io_context, outlives the call.
  std::function<void()> wake;

  void answer(boost::system::error_code code, Endpoints found) {
    const std::lock_guard lock(mutex);
    done = true;
    error = code;
    endpoints = std::move(found);
    if (auto waiting = std::exchange(wake, nullptr)) waiting();
  }
  void forget() {
    std::function<void()> dropped;
    const std::lock_guard lock(mutex);
    dropped = std::exchange(wake, nullptr);
  }
};

Attempt::~Attempt() {
  if (lookup) lookup->forget();
}

// The lookup as a task; one destroyed unrun (its runner stopping) answers that it was aborted.
class LookupTask {
 public:
  LookupTask(std::shared_ptr<OutsideLookup> lookup, std::string host, std::uint16_t port)
      : lookup_(std::move(lookup)), host_(std::move(host)), port_(port) {}
  LookupTask(LookupTask&&) noexcept = default;
  LookupTask& operator=(LookupTask&&) = delete;
  ~LookupTask() {
    if (lookup_) lookup_->answer(asio::error::operation_aborted, {});
  }
  void operator()() {
    const auto lookup = std::move(lookup_);
    auto [error, endpoints] = system_lookup(host_, port_);
    lookup->answer(error, std::move(endpoints));
  }

 private:
  std::shared_ptr<OutsideLookup> lookup_;
  std::string host_;
  std::uint16_t port_;
};

// Looks `host` up on a thread of `lookups` while the attempt waits on its strand, where the
// attempt's end (its time limit or a stop) ends the wait at once: the lookup then finishes
// unheard.
asio::awaitable<std::expected<Endpoints, std::string>> look_up_outside(
    const std::shared_ptr<Attempt>& attempt, const asio::any_io_executor& strand,
    const std::function<void(std::move_only_function<void()>)>& lookups, std::string host, std::uint16_t port) {
  auto lookup = std::make_shared<OutsideLookup>();
  attempt->lookup = lookup;
  lookups(LookupTask(lookup, std::move(host), port));
  bool waiting = false;
  if (!attempt->ended()) {
    const std::lock_guard lock(lookup->mutex);
    if (!lookup->done) {
      waiting = true;
      lookup->wake = [strand, weak = std::weak_ptr<Attempt>(attempt)] {
        asio::post(strand, [weak] {
          if (auto woken = weak.lock()) woken->lookup_wait.cancel();
        });
      };
    }
  }
  // Set and waited for in one turn of the strand, on which the answer's wake comes after.
  if (waiting) {
    attempt->lookup_wait.expires_at(asio::steady_timer::time_point::max());
    (void)co_await attempt->lookup_wait.async_wait(kTuple);
  }
  lookup->forget();
  if (attempt->ended()) co_return std::unexpected(std::string("the lookup was given up"));
  const std::lock_guard lock(lookup->mutex);
  QUIB_CHECK(lookup->done);
  if (lookup->error) co_return std::unexpected(lookup->error.message());
  co_return std::move(lookup->endpoints);
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<std::expected<Opened, Error>> open(asio::any_io_executor executor, Url url,
                                                   HandshakeRequest request,
                                                   std::unique_ptr<asio::ssl::context> tls,
                                                   ConnectLimits limits,
                                                   const std::shared_ptr<HandshakeStop>& stop) {
  const std::chrono::milliseconds limit = limits.handshake;
  auto attempt = std::make_shared<Attempt>(executor, std::move(tls));
  attempt->timer.expires_after(limit);
  attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
    if (ec || attempt->done) return;
    attempt->timed_out = true;
    attempt->end();
  });
  // A stop comes from another thread: it is carried out on the attempt's strand. Between two
  // steps the flag is what ends it, the step that follows being not yet begun.
  stop->on_stop([executor, weak = std::weak_ptr<Attempt>(attempt)] {
    asio::post(executor, [weak] {
      auto stopping = weak.lock();
      if (!stopping || stopping->done) return;
      stopping->stopped = true;
      stopping->end();
    });
  });
  struct Disarm {
    Attempt& attempt;
    HandshakeStop& stop;
    ~Disarm() {
      attempt.done = true;
      attempt.timer.cancel();
      stop.on_stop({});
    }
  } disarm{*attempt, *stop};
  auto fail = [&](std::string text) {
    if (attempt->stopped) {
      text = std::string(kStoppedHandshake);
    } else if (attempt->timed_out) {
      text = fmt::format("The WebSocket handshake did not complete within {} ms", limit.count());
    }
    return std::unexpected(Error::websocket(std::move(text)));
  };
  const auto ended = [&]() -> std::optional<std::unexpected<Error>> {
    if (!attempt->ended()) return std::nullopt;
    return fail("");
  };

  // The resolver and the TLS checks want an IPv6 address without its brackets.
  std::string host = url.host();
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  Endpoints addresses;
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(host, not_address);
  if (!not_address) {
    // An address takes no lookup, and so never waits behind another connect's.
    addresses.emplace_back(address, url.port());
  } else if (limits.lookups) {
    auto found = co_await look_up_outside(attempt, executor, limits.lookups, host, url.port());
    if (auto end = ended()) co_return std::move(*end);
    if (!found) co_return fail("IO error: " + found.error());
    addresses = std::move(*found);
  } else {
    auto [resolve_ec, endpoints] =
        co_await attempt->resolver.async_resolve(host, std::to_string(url.port()), kTuple);
    if (resolve_ec) co_return fail("IO error: " + resolve_ec.message());
    addresses.assign(endpoints.begin(), endpoints.end());
  }
  if (auto end = ended()) co_return std::move(*end);
  auto connect_ec = co_await attempt->ws.connect(addresses);
  if (connect_ec) co_return fail("IO error: " + connect_ec.message());
  if (auto end = ended()) co_return std::move(*end);

  if (attempt->tls) {
    SSL* ssl = attempt->ws.tls_handle();
    if (!is_ip_address(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (request.validate_certificates) {
      if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
      } else {
        SSL_set1_host(ssl, host.c_str());
      }
    }
    auto tls_ec = co_await attempt->ws.tls_handshake();
    if (tls_ec) {
      // OpenSSL's own text is "certificate verify failed" whatever the cause; the cause is
      // what the user can act on.
      auto refusal = request.validate_certificates ? tls::verify_failure(ssl, host) : std::nullopt;
      co_return fail("TLS error: " + refusal.value_or(tls_ec.message()));
    }
    if (auto end = ended()) co_return std::move(*end);
  }

  ws_stream::Stream& ws = attempt->ws;
  // No limit (a setting of 0 or less) reads up to the largest limit the setting can name. Beast
  // makes room for a frame's declared length before its bytes come: with none at all, a peer
  // declaring a frame of exabytes failed that allocation and ended the program.
  ws.read_message_max(read_limit(request.message_size));
  ws.write_buffer_bytes(kWriteBufferBytes);
  // One frame per message, as the peer is sent it.
  ws.auto_fragment(false);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const Header& header : request.headers.entries()) headers.emplace_back(header.name, header.value);
  ws.request_headers(std::move(headers), true);
  // A Host header of the caller's replaces this one.
  const std::string host_header =
      url.explicit_port() ? url.host() + ":" + std::to_string(url.port()) : url.host();
  ws_stream::HandshakeAnswer answer;
  auto handshake_ec = co_await ws.handshake(host_header, url.target(), answer);
  if (ws_stream::is_upgrade_declined(handshake_ec)) {
    // The reason phrase may hold any byte past ASCII (obs-text); the error is stored as text.
    co_return fail(fmt::format("HTTP error: {} {}", answer.status, codec::lossy_utf8(answer.reason)));
  }
  if (handshake_ec) co_return fail("WebSocket protocol error: " + handshake_ec.message());
  if (auto end = ended()) co_return std::move(*end);
  // The close handshake gets the same limit; a close left unanswered is cut short anyway.
  ws.handshake_timeout(limit);
  // Beast's timer leaves out the end of TCP after the close frames, which a client waits for
  // from the server, even once its own failure sent the close: it gets what a close of ours
  // leaves for the server's answer.
  ws.teardown_limit(limits.teardown);

  HandshakeResponse response;
  response.status = static_cast<std::int32_t>(answer.status);
  // As an HTTP response's: a value of other bytes than visible ASCII is left out with its header,
  // since as text it would read as bytes the server never sent.
  for (auto& [name, value] : answer.headers)
    if (http::is_visible_ascii(value)) response.headers.push_back({lower(name), std::move(value)});
  auto socket = std::make_unique<StreamSocket>(executor, std::move(attempt->tls), std::move(attempt->ws),
                                               request.message_size);
  co_return Opened{std::move(socket), std::move(response)};
}

asio::awaitable<std::expected<Opened, Error>> connect_on_strand(asio::any_io_executor strand,
                                                                HandshakeRequest request,
                                                                ConnectLimits limits,
                                                                std::shared_ptr<HandshakeStop> stop) {
  auto url = Url::parse(request.url);
  if (!url) co_return std::unexpected(Error::websocket("URL error: " + url.error()));
  if (url->scheme() != "ws" && url->scheme() != "wss") {
    co_return std::unexpected(Error::websocket("URL error: URL scheme not supported"));
  }
  connect_log().info("Connecting to WS {}", url->for_log());
  for (const Header& header : request.headers.entries()) {
    if (auto refused = header_refusal(header.name, header.value)) {
      co_return std::unexpected(Error::websocket(std::move(*refused)));
    }
  }

  auto config = tls::get_tls_config(request.validate_certificates, false, request.client_certificate);
  if (!config) co_return std::unexpected(Error::tls(config.error()));
  const bool client_cert = config->identity.has_value();
  std::optional<std::expected<Opened, Error>> opened;
  if (url->scheme() == "wss") {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto applied = tls::configure_ssl_ctx(context->native_handle(), *config); !applied) {
      co_return std::unexpected(Error::tls(applied.error()));
    }
    auto opening = open(strand, *url, std::move(request), std::move(context), limits, stop);
    opened = co_await std::move(opening);
  } else {
    auto opening = open(strand, *url, std::move(request), nullptr, limits, stop);
    opened = co_await std::move(opening);
  }
  if (*opened) {
    connect_log().info("Connected to WS {} validate_certificates={} client_cert={}",
                       url->for_log(), config->validate_certificates, client_cert);
  }
  co_return std::move(*opened);
}

}  // namespace

bool HandshakeStop::stop() {
  std::function<void()> end;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    stopped_ = true;
    end = std::move(end_);
  }
  if (end) end();
  return true;
}

bool HandshakeStop::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

void HandshakeStop::on_stop(std::function<void()> end) {
  {
    const std::lock_guard lock(mutex_);
    if (!stopped_) {
      end_ = std::move(end);
      return;
    }
  }
  if (end) end();
}

asio::awaitable<std::expected<Opened, Error>> ws_connect(HandshakeRequest request, ConnectLimits limits,
                                                        std::shared_ptr<HandshakeStop> stop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(executor);
  auto opening = asio::co_spawn(strand, connect_on_strand(strand, std::move(request), limits, std::move(stop)),
                                asio::use_awaitable);
  auto opened = co_await std::move(opening);
  co_return opened;
}

}  // namespace quib::ws::detail
