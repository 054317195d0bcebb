// The IPC server: Beast WebSocket sessions on 127.0.0.1. Each session is a coroutine on its own
// strand that reads calls and hands them to the application; replies and events come back from
// any thread and are queued on the strand. The server checks who connects (token, Origin) and
// what they call (the message shape); what a call means is the application's business.
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "quib/shell/ipc.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/shell/url.hpp"

namespace quib::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_shell::ipc");
  return *logger;
}

bool token_matches(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string reply_text(const std::string& id_json, const std::expected<std::string, std::string>& r) {
  std::string out;
  // Sized once: a large reply would otherwise be copied again as the envelope grows.
  out.reserve(id_json.size() + (r ? r->size() : r.error().size()) + 16);
  out += R"({"id":)";
  out += id_json;
  out += r ? R"(,"ok":)" : R"(,"error":)";
  out += r ? *r : r.error();
  out += '}';
  return out;
}

std::string error_json(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

class Session;

struct IpcServer::Impl : FrontEnd, std::enable_shared_from_this<IpcServer::Impl> {
  Impl(const App& app_, std::string token_)
      : app(app_), token(std::move(token_)), acceptor(app_.runtime().context()) {}

  void send_event(std::string_view label, std::string message) override;
  asio::awaitable<void> accept_loop();

  // Weak: the server's coroutines live in the app's runtime.
  WeakApp app;
  std::string token;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::mutex sessions_mutex;
  std::set<std::shared_ptr<Session>> sessions;
  std::atomic<bool> stopped{false};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::weak_ptr<IpcServer::Impl> server)
      : ws_(std::move(socket)), strand_(ws_.get_executor()), server_(std::move(server)) {}

  const std::string& label() const { return label_; }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      if (!co_await handshake()) co_return;
      while (true) {
        beast::flat_buffer buffer;
        co_await ws_.async_read(buffer, asio::use_awaitable);
        handle_message(beast::buffers_to_string(buffer.data()));
      }
    } catch (const std::exception&) {
      // The peer went away or the server stopped; nothing to report.
    }
    if (auto server = server_.lock()) {
      std::lock_guard lock(server->sessions_mutex);
      server->sessions.erase(self);
    }
  }

  // From any thread.
  void send(std::string message) {
    asio::post(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
      self->queue_.push_back(std::move(message));
      if (self->writing_ || !self->open_) return;
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->write_loop(), asio::detached);
    });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->open_ = false;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  asio::awaitable<bool> handshake() {
    auto server = server_.lock();
    if (!server) co_return false;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    co_await http::async_read(beast::get_lowest_layer(ws_), buffer, request, asio::use_awaitable);
    beast::get_lowest_layer(ws_).expires_never();

    auto refuse = [&](http::status status, std::string_view why) -> asio::awaitable<bool> {
      log().warn("Refused IPC connection: {}", why);
      http::response<http::string_body> response{status, request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = std::string(why);
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(beast::get_lowest_layer(ws_), response, asio::use_awaitable);
      co_return false;
    };

    if (!websocket::is_upgrade(request)) {
      co_return co_await refuse(http::status::bad_request, "not a WebSocket upgrade");
    }
    auto token = query_param(request.target(), "token");
    if (!token || !token_matches(*token, server->token)) {
      co_return co_await refuse(http::status::unauthorized, "missing or wrong token");
    }
    auto origin = request.find(http::field::origin);
    if (origin != request.end() && origin->value() != kShellOrigin) {
      co_return co_await refuse(http::status::forbidden, "origin not allowed");
    }
    if (auto window = query_param(request.target(), "window"); window && !window->empty()) {
      label_ = *window;
    } else if (auto app = server->app.lock()) {
      auto windows = app->windows();
      if (!windows.empty()) label_ = windows.begin()->first;
    }
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // One frame per message: cut into frames of the 4 KB write buffer, a listing of hundreds of
    // megabytes took tens of thousands of writes and reads on each side.
    ws_.auto_fragment(false);
    // Joined before the handshake's answer goes out: once the client is connected, events for
    // its window reach it (queued until the socket is open). A failed accept leaves through
    // run(), which removes the session again.
    {
      std::lock_guard lock(server->sessions_mutex);
      server->sessions.insert(shared_from_this());
    }
    co_await ws_.async_accept(request, asio::use_awaitable);
    open_ = true;
    if (!queue_.empty() && !writing_) {
      writing_ = true;
      asio::co_spawn(strand_, write_loop(), asio::detached);
    }
    co_return true;
  }

  void handle_message(const std::string& text) {
    auto server = server_.lock();
    if (!server) return;
    auto app = server->app.lock();
    if (!app) return;
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      send(reply_text("null", std::unexpected(error_json("invalid message: not a JSON object"))));
      return;
    }
    auto id = message.find("id");
    if (id == message.end()) {
      auto event = message.find("event");
      if (event != message.end() && event->is_string()) {
        auto payload = message.find("payload");
        app->trigger(event->get<std::string>(),
                            payload == message.end() ? "null" : payload->dump());
      }
      return;
    }
    std::string id_json = id->dump();
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      send(reply_text(id_json, std::unexpected(error_json("invalid message: `cmd` is not a text"))));
      return;
    }
    std::string label = label_;
    if (auto window = message.find("window"); window != message.end() && window->is_string()) {
      label = window->get<std::string>();
    }
    auto window = app->get_window(label);
    if (!window) {
      send(reply_text(id_json, std::unexpected(error_json("window not found: " + label))));
      return;
    }
    auto args = message.find("args");
    Invocation invocation{
        *window, cmd->get<std::string>(),
        std::make_shared<Json>(args == message.end() ? Json::object() : std::move(*args)),
        [weak = weak_from_this(), id_json = std::move(id_json)](
            std::expected<std::string, std::string> reply) {
          if (auto self = weak.lock()) self->send(reply_text(id_json, reply));
        }};
    app->invoke(std::move(invocation));
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    try {
      while (!queue_.empty() && open_) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(queue_.front()), asio::use_awaitable);
        queue_.pop_front();
      }
    } catch (const std::exception&) {
      open_ = false;
      queue_.clear();
    }
    writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::any_io_executor strand_;  // the socket's own executor: a strand
  std::weak_ptr<IpcServer::Impl> server_;
  std::string label_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = false;
};

void IpcServer::Impl::send_event(std::string_view label, std::string message) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(sessions_mutex);
    for (const auto& session : sessions) {
      if (label.empty() || session->label() == label) targets.push_back(session);
    }
  }
  for (auto& session : targets) session->send(message);
}

asio::awaitable<void> IpcServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    auto session = std::make_shared<Session>(std::move(socket), self);
    asio::co_spawn(executor, session->run(), asio::detached);
  }
}

std::expected<std::unique_ptr<IpcServer>, ShellError> IpcServer::start(App app, std::string token) {
  auto impl = std::make_shared<Impl>(app, std::move(token));
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ShellError{"cannot listen on 127.0.0.1: " + ec.message()});
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  app.set_front_end(impl);
  log().info("IPC server listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

IpcServer::~IpcServer() { stop(); }

std::uint16_t IpcServer::port() const { return impl_->port; }
const std::string& IpcServer::token() const { return impl_->token; }

void IpcServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  if (auto app = impl_->app.lock()) app->set_front_end(nullptr);
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  for (auto& session : sessions) session->close();
}

}  // namespace quib::shell
