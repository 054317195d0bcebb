// The blocking IPC client. Replies are matched to calls by id; events that arrive while a reply
// is awaited are kept for the caller.
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "quib/shell/ipc.hpp"

namespace quib::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

struct IpcClient::Impl {
  asio::io_context context;
  websocket::stream<beast::tcp_stream> ws{context};
  std::chrono::milliseconds timeout{30000};
  std::int64_t next_id = 1;
  std::deque<std::string> events;
};

namespace {

std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

IpcClient::IpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcClient::IpcClient(IpcClient&&) noexcept = default;
IpcClient& IpcClient::operator=(IpcClient&&) noexcept = default;
IpcClient::~IpcClient() = default;

std::expected<IpcClient, ShellError> IpcClient::connect(std::uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  beast::error_code ec;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(impl->timeout);
  lowest.socket().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return std::unexpected(ShellError{"cannot connect to 127.0.0.1:" + std::to_string(port) +
                                            ": " + ec.message()});
  lowest.socket().set_option(tcp::no_delay(true), ec);
  std::string target = "/?token=" + query_escape(options.token);
  if (!options.window.empty()) target += "&window=" + query_escape(options.window);
  if (!options.origin.empty()) {
    impl->ws.set_option(websocket::stream_base::decorator(
        [origin = options.origin](websocket::request_type& request) {
          request.set(beast::http::field::origin, origin);
        }));
  }
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return std::unexpected(ShellError{"WebSocket handshake refused: " + ec.message()});
  // A reply is as long as its command's result: a workspace listing runs to hundreds of
  // megabytes, far past Beast's default of 16 MB.
  impl->ws.read_message_max(0);
  return IpcClient(std::move(impl));
}

std::expected<void, ShellError> IpcClient::send_text(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  if (ec) return std::unexpected(ShellError{ec.message()});
  return {};
}

std::expected<std::string, ShellError> IpcClient::receive() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).expires_after(impl_->timeout);
  impl_->ws.read(buffer, ec);
  if (ec) return std::unexpected(ShellError{ec.message()});
  return beast::buffers_to_string(buffer.data());
}

std::expected<std::string, std::string> IpcClient::rpc(std::string_view command,
                                                       std::string_view payload_json) {
  std::int64_t id = impl_->next_id++;
  std::string message = R"({"id":)" + std::to_string(id) + R"(,"cmd":"rpc","args":{"cmd":)" +
                        Json(command).dump(-1, ' ', false, Json::error_handler_t::replace) + R"(,"payload":)" + std::string(payload_json) + "}}";
  if (auto sent = send_text(message); !sent) return std::unexpected(sent.error().text);
  while (true) {
    auto text = receive();
    if (!text) return std::unexpected(text.error().text);
    Json reply = Json::parse(*text, nullptr, false);
    if (!reply.is_object()) return std::unexpected("invalid reply: " + *text);
    auto got = reply.find("id");
    if (got == reply.end()) {
      impl_->events.push_back(std::move(*text));
      continue;
    }
    if (*got != id) continue;
    if (auto ok = reply.find("ok"); ok != reply.end()) {
      // The shell writes {"id":N,"ok":VALUE}: hand back VALUE's text as the command wrote it.
      auto at = text->find(R"(,"ok":)");
      if (at != std::string::npos && text->ends_with('}')) return text->substr(at + 6, text->size() - at - 7);
      return ok->dump();
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
    return std::unexpected(error == reply.end() ? std::string("invalid reply") : error->dump());
  }
}

std::vector<std::string> IpcClient::take_events() {
  std::vector<std::string> out(std::make_move_iterator(impl_->events.begin()),
                               std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  return out;
}

void IpcClient::close() {
  beast::error_code ignored;
  impl_->ws.close(websocket::close_code::normal, ignored);
}

}  // namespace quib::shell
