// The blocking IPC client. Replies are matched to calls by id; events that arrive while a reply
// is awaited are kept for the caller. Every step runs as an asynchronous operation on the
// client's own io_context, so the time-out holds for each (a blocking socket call would wait
// for ever on a copy that accepts and never answers).
#include <sys/mman.h>

#include <deque>
#include <memory>
#include <new>
#include <span>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "quib/shell/ipc.hpp"
#include "quib/url/percent.hpp"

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

  // Starts one asynchronous operation (handed its completion handler), runs it to its end
  // within the time-out and gives its error.
  template <class Start>
  beast::error_code run(Start start) {
    return run_within(timeout, std::move(start));
  }
  template <class Start>
  beast::error_code run_within(std::chrono::milliseconds within, Start start) {
    beast::error_code result = asio::error::would_block;
    beast::get_lowest_layer(ws).expires_after(within);
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    context.restart();
    context.run();
    return result;
  }

  // One message written as its parts stand, in one frame: a large payload is not first copied
  // into its envelope.
  std::expected<void, ShellError> send_parts(std::span<const std::string_view> parts);
};

namespace {

std::string query_escape(std::string_view text) { return url::percent_encode(text, url::kUnreserved); }

// Replies are read into memory that asks the kernel for huge pages once a block is large: a
// reply of tens of megabytes then costs a page fault per 2 MiB instead of per 4 KiB, which was a
// good part of a large call's time. Small blocks come from the heap as usual.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  static constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT: allocators convert

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlock) return std::allocator<T>().allocate(n);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(block, bytes, MADV_HUGEPAGE);  // advice only: without it, plain pages
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlock) return std::allocator<T>().deallocate(block, n);
    ::munmap(block, bytes);
  }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept { return true; }
};

using ReplyBuffer = beast::basic_flat_buffer<LargeBlockAllocator<char>>;

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "no answer in time (" + ec.message() + ")";
  if (ec == websocket::error::message_too_big) {
    return "the reply is larger than the " + std::to_string(kMaxMessageBytes >> 20) +
           " MiB one message may hold";
  }
  return ec.message();
}

}  // namespace

IpcClient::IpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcClient::IpcClient(IpcClient&&) noexcept = default;
IpcClient& IpcClient::operator=(IpcClient&&) noexcept = default;
IpcClient::~IpcClient() = default;

std::expected<IpcClient, ShellError> IpcClient::connect(std::uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto ec = impl->run([&](auto handler) { lowest.async_connect(endpoint, std::move(handler)); });
  if (ec) return std::unexpected(ShellError{"cannot connect to 127.0.0.1:" + std::to_string(port) +
                                            ": " + describe(ec)});
  lowest.socket().set_option(tcp::no_delay(true), ec);
  std::string target = "/?token=" + query_escape(options.token);
  if (!options.window.empty()) target += "&window=" + query_escape(options.window);
  if (!options.events) target += "&events=none";
  if (!options.origin.empty()) {
    impl->ws.set_option(websocket::stream_base::decorator(
        [origin = options.origin](websocket::request_type& request) {
          request.set(beast::http::field::origin, origin);
        }));
  }
  impl->ws.read_message_max(kMaxMessageBytes);
  // A large call goes out as one frame; the mask is applied through a larger buffer.
  impl->ws.auto_fragment(false);
  impl->ws.write_buffer_bytes(64 * 1024);
  impl->ws.text(true);
  std::string host = "127.0.0.1:" + std::to_string(port);
  ec = impl->run([&](auto handler) { impl->ws.async_handshake(host, target, std::move(handler)); });
  if (ec) return std::unexpected(ShellError{"WebSocket handshake refused: " + describe(ec)});
  return IpcClient(std::move(impl));
}

std::expected<void, ShellError> IpcClient::Impl::send_parts(std::span<const std::string_view> parts) {
  std::size_t size = 0;
  std::vector<asio::const_buffer> buffers;
  for (std::string_view part : parts) {
    size += part.size();
    buffers.emplace_back(part.data(), part.size());
  }
  if (size > kMaxMessageBytes) {
    return std::unexpected(ShellError{"the message is " + std::to_string(size) + " bytes, more than the " +
                                      std::to_string(kMaxMessageBytes >> 20) + " MiB one message may hold"});
  }
  auto ec = run([&](auto handler) { ws.async_write(buffers, std::move(handler)); });
  if (ec) return std::unexpected(ShellError{describe(ec)});
  return {};
}

std::expected<void, ShellError> IpcClient::send_text(std::string_view text) {
  const std::string_view parts[] = {text};
  return impl_->send_parts(parts);
}

std::expected<std::string, ShellError> IpcClient::receive() {
  beast::flat_buffer buffer;
  auto ec = impl_->run([&](auto handler) { impl_->ws.async_read(buffer, std::move(handler)); });
  if (ec) return std::unexpected(ShellError{describe(ec)});
  return beast::buffers_to_string(buffer.data());
}

std::expected<std::optional<std::string>, ShellError> IpcClient::receive(std::chrono::milliseconds within) {
  beast::flat_buffer buffer;
  auto ec = impl_->run_within(within, [&](auto handler) { impl_->ws.async_read(buffer, std::move(handler)); });
  if (ec == beast::error::timeout) return std::nullopt;
  if (ec) return std::unexpected(ShellError{describe(ec)});
  return beast::buffers_to_string(buffer.data());
}

std::expected<void, ShellError> IpcClient::emit(std::string_view event, std::string_view payload_json) {
  if (!json_depth_within(payload_json, kMaxArgumentDepth)) {
    return std::unexpected(ShellError{"the payload is " + too_deep_text(kMaxArgumentDepth)});
  }
  std::string message = R"({"event":)" + Json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
  message.append(R"(,"payload":)").append(payload_json).append("}");
  return send_text(message);
}

std::expected<std::string, std::string> IpcClient::rpc(std::string_view command,
                                                       std::string_view payload_json,
                                                       std::string_view cwd,
                                                       std::string_view workspace) {
  std::string reply;
  auto done = rpc(command, payload_json, cwd, workspace, [&reply](std::string_view ok) { reply = ok; });
  if (!done) return std::unexpected(std::move(done.error()));
  return reply;
}

std::expected<void, std::string> IpcClient::rpc(std::string_view command, std::string_view payload_json,
                                                std::string_view cwd, std::string_view workspace,
                                                const std::function<void(std::string_view)>& on_reply) {
  if (!json_depth_within(payload_json, kMaxArgumentDepth)) {
    return std::unexpected("the parameters are " + too_deep_text(kMaxArgumentDepth));
  }
  std::int64_t id = impl_->next_id++;
  std::string message = R"({"id":)" + std::to_string(id) + R"(,"cmd":"rpc","args":{"cmd":)" +
                        Json(command).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!cwd.empty()) {
    message += R"(,"cwd":)" + Json(cwd).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (!workspace.empty()) {
    message += R"(,"workspace":)" + Json(workspace).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  message.append(R"(,"payload":)");
  const std::string_view parts[] = {message, payload_json, "}}"};
  if (auto sent = impl_->send_parts(parts); !sent) return std::unexpected(sent.error().text);
  // The server writes a success as {"id":N,"ok":VALUE}: this call's is known by its first bytes,
  // and VALUE's text is handed on as the command wrote it, where it was read, without parsing a
  // large reply.
  const std::string ok_prefix = R"({"id":)" + std::to_string(id) + R"(,"ok":)";
  while (true) {
    ReplyBuffer buffer;
    auto ec = impl_->run([&](auto handler) { impl_->ws.async_read(buffer, std::move(handler)); });
    if (ec) return std::unexpected(describe(ec));
    const std::string_view read(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (read.starts_with(ok_prefix) && read.ends_with('}')) {
      on_reply(read.substr(ok_prefix.size(), read.size() - ok_prefix.size() - 1));
      return {};
    }
    std::string text(read);
    if (!json_depth_within(text, kMaxMessageDepth)) {
      return std::unexpected("invalid reply: " + too_deep_text(kMaxMessageDepth));
    }
    Json reply = Json::parse(text, nullptr, false);
    if (!reply.is_object()) return std::unexpected("invalid reply: " + text.substr(0, 200));
    auto got = reply.find("id");
    if (got == reply.end()) {
      impl_->events.push_back(std::move(text));
      continue;
    }
    if (*got != id) continue;
    if (auto ok = reply.find("ok"); ok != reply.end()) {
      on_reply(ok->dump());
      return {};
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
  impl_->run([&](auto handler) {
    impl_->ws.async_close(websocket::close_code::normal, std::move(handler));
  });
}

}  // namespace quib::shell
