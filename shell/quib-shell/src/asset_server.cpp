// The asset route: a small HTTP server on 127.0.0.1 that serves the files of the asset scope
// with a sandboxing content security policy. One coroutine per connection, each on its own
// strand; requests are read with bounded headers and a time limit. When every connection is
// taken, the one that has waited longest for a request makes room for the new one (as the IPC
// server does), so idle connections cannot keep bodies from being served; only when every
// connection is writing an answer is the new one closed at once.
#include "quib/shell/assets.hpp"

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "quib/permissions/authority.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/permissions.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/url/percent.hpp"
#include "quib/log/log.hpp"
#include "quib/ws_stream/loopback.hpp"

namespace quib::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

spdlog::logger& asset_log() {
  static const std::shared_ptr<spdlog::logger> logger = quib::log::logger("quib_shell::assets");
  return *logger;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes of a path resolved; "+" is a plus here, not a blank. A malformed escape or an
// encoded NUL makes the whole path unreadable.
std::optional<std::string> decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string encode_path(std::string_view path) {
  static constexpr auto kPathChars = url::KeptSet::alnum_and("/-._~");
  return url::percent_encode(path, kPathChars);
}

template <class Response>
void harden(Response& response) {
  response.set("Content-Security-Policy", kAssetPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
  response.set("Referrer-Policy", "no-referrer");
  // The shell's pages may load and read what is served here; nothing else may read it.
  response.set(http::field::access_control_allow_origin, kShellOrigin);
  response.set("Cross-Origin-Resource-Policy", "cross-origin");
}

using Clock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Read by the accept loop when it looks for a connection to close.
  std::atomic<bool> answering{false};
  std::atomic<Clock::rep> waiting_since{Clock::now().time_since_epoch().count()};
};

// On the connection's strand: the read or write in progress fails and its coroutine ends.
void close_connection(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->stream.get_executor(), [connection] {
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.socket().close(ignored);
  });
}

}  // namespace

struct AssetServer::Impl : std::enable_shared_from_this<AssetServer::Impl> {
  Impl(asio::io_context& context, permissions::ScopeChecker scope_, std::string token_, AssetLimits limits_)
      : acceptor(context), scope(std::move(scope_)), token(std::move(token_)), limits(limits_) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  // Takes the new connection in; returns the one closed to make room, or the new one itself when
  // none could be.
  std::shared_ptr<Connection> admit(const std::shared_ptr<Connection>& connection);
  http::message_generator answer(const http::request<http::empty_body>& request) const;

  tcp::acceptor acceptor;
  const permissions::ScopeChecker scope;
  const std::string token;
  const AssetLimits limits;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
};

http::message_generator AssetServer::Impl::answer(const http::request<http::empty_body>& request) const {
  auto plain = [&](http::status status, std::string text) -> http::message_generator {
    http::response<http::string_body> response{status, request.version()};
    harden(response);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET, HEAD");
    response.body() = std::move(text);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
  };
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return plain(http::status::method_not_allowed, "method not allowed");
  }
  // A page of another host name that resolves here (DNS rebinding) is not this server's client.
  const std::string here = ":" + std::to_string(port);
  auto host = request[http::field::host];
  if (host != "127.0.0.1" + here && host != "localhost" + here) {
    return plain(http::status::forbidden, "host not allowed");
  }
  std::string_view target = request.target();
  target = target.substr(0, target.find_first_of("?#"));
  const std::string_view prefix = target.substr(0, std::min(target.size(), token.size() + 1));
  const std::string expected = "/" + token;
  if (target.size() <= expected.size() || target[expected.size()] != '/' ||
      CRYPTO_memcmp(prefix.data(), expected.data(), expected.size()) != 0) {
    return plain(http::status::not_found, "not found");
  }
  auto path = decode_path(target.substr(expected.size()));
  if (!path) return plain(http::status::bad_request, "malformed path");
  auto file = scope.check_path(*path);
  if (!file) return plain(http::status::forbidden, file.error().message());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) return plain(http::status::not_found, "not found");

  http::file_body::value_type body;
  beast::error_code opened;
  body.open(file->c_str(), beast::file_mode::scan, opened);
  if (opened) return plain(http::status::not_found, "not found");
  const auto size = body.size();
  if (request.method() == http::verb::head) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    harden(response);
    response.set(http::field::content_type, "application/octet-stream");
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    return response;
  }
  http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(body)),
                                           std::make_tuple(http::status::ok, request.version())};
  harden(response);
  response.set(http::field::content_type, "application/octet-stream");
  response.content_length(size);
  response.keep_alive(request.keep_alive());
  return response;
}

asio::awaitable<void> AssetServer::Impl::serve(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  auto& stream = connection->stream;
  try {
    beast::flat_buffer buffer;
    while (!stopped) {
      stream.expires_after(limits.timeout);
      http::request_parser<http::empty_body> parser;
      parser.header_limit(8 * 1024);
      connection->waiting_since = Clock::now().time_since_epoch().count();
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      auto request = parser.release();
      const bool keep_alive = request.keep_alive();
      connection->answering = true;
      co_await beast::async_write(stream, answer(request), asio::use_awaitable);
      connection->answering = false;
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The client went away, timed out, sent what is not HTTP, was closed to make room, or the
    // server stopped.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  std::lock_guard lock(mutex);
  connections.erase(connection);
}

std::shared_ptr<Connection> AssetServer::Impl::admit(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  std::shared_ptr<Connection> evicted;
  if (connections.size() >= limits.max_connections) {
    // The longest wait for a request; one writing an answer is left to finish it.
    for (const auto& open : connections) {
      if (open->answering) continue;
      if (!evicted || open->waiting_since < evicted->waiting_since) evicted = open;
    }
    if (!evicted) return connection;
    connections.erase(evicted);
  }
  connections.insert(connection);
  return evicted;
}

asio::awaitable<void> AssetServer::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor.get_executor());
  while (!stopped) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) break;
      // Never a busy loop on an error that stays (no descriptors left).
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    auto evicted = admit(connection);
    if (evicted) close_connection(evicted);
    if (evicted == connection) continue;
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
  }
}

std::expected<std::unique_ptr<AssetServer>, ShellError> AssetServer::start(App app,
                                                                           const permissions::AddonScope& scope,
                                                                           std::string token, AssetLimits limits) {
  if (token.empty()) return std::unexpected(ShellError{"the asset route needs a token"});
  auto checker = permissions::ScopeChecker::resolve("asset", scope, base_dirs(app.paths()));
  if (!checker) return std::unexpected(ShellError{checker.error().message()});
  auto impl = std::make_shared<Impl>(app.runtime().context(), std::move(*checker), std::move(token), limits);
  auto port = ws_stream::listen_on_loopback(impl->acceptor);
  if (!port) return std::unexpected(ShellError{"cannot listen on 127.0.0.1: " + port.error().code.message()});
  impl->port = *port;
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  asset_log().info("Asset route listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

AssetServer::~AssetServer() { stop(); }

std::uint16_t AssetServer::port() const { return impl_->port; }

std::string AssetServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string AssetServer::base_url() const { return origin() + "/" + impl_->token; }

std::string AssetServer::url_for(const std::filesystem::path& file) const {
  return base_url() + encode_path(file.string());
}

void AssetServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mutex);
    open.swap(impl_->connections);
  }
  for (const auto& connection : open) close_connection(connection);
}

}  // namespace quib::shell
