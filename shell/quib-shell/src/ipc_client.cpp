// The blocking IPC client. Replies are matched to calls by id; events that arrive while a reply
// is awaited are kept for the caller. Every step runs as an asynchronous operation on the
// client's own io_context, so the time-out holds for each (a blocking socket call would wait
// for ever on a copy that accepts and never answers).
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "quib/codec/json.hpp"

#include "quib/shell/ipc.hpp"
#include "quib/url/percent.hpp"
#include "quib/ws_stream/stream.hpp"

namespace quib::shell {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using ws_stream::ErrorCode;

struct IpcClient::Impl {
  asio::io_context context;
  ws_stream::Stream ws{context.get_executor()};
  std::chrono::milliseconds timeout{30000};
  std::int64_t next_id = 1;
  std::deque<std::string> events;
  std::function<void(const std::string&)> heard;
  std::string cancel_event;
  bool end_with_caller = false;
  // The caller's interrupt, watched while a call waits; the descriptor stays the caller's.
  std::optional<asio::posix::stream_descriptor> interrupt;
  bool cancel_sent = false;

  ~Impl() {
    if (interrupt) (void)interrupt->release();
  }

  // Runs one operation of the stream to its end within the time-out and gives its error.
  ErrorCode run(asio::awaitable<ErrorCode> operation) { return run_within(timeout, std::move(operation)); }
  ErrorCode run_within(std::chrono::milliseconds within, asio::awaitable<ErrorCode> operation) {
    ErrorCode result = asio::error::would_block;
    std::exception_ptr failure;
    ws.expires_after(within);
    asio::co_spawn(context, std::move(operation), [&](std::exception_ptr thrown, ErrorCode ec) {
      failure = thrown;
      result = ec;
    });
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return result;
  }

  // One message written as its parts stand, in one frame: a large payload is not first copied
  // into its envelope.
  std::expected<void, ShellError> send_parts(std::span<const std::string_view> parts);

  // A read within `within`, with the interrupt watched beside it: the cancel is written while the
  // read waits (one read and one write may run at once), and the read goes on to its message.
  ErrorCode read_watching(ws_stream::MessageBuffer& buffer, std::chrono::milliseconds within) {
    if (!interrupt || cancel_sent || cancel_event.empty()) return run_within(within, ws.read(buffer));
    auto watching = [this]() -> asio::awaitable<ErrorCode> {
      ErrorCode ec;
      co_await interrupt->async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      cancel_sent = true;
      const std::string message =
          R"({"event":)" + Json(cancel_event).dump(-1, ' ', false, Json::error_handler_t::replace) + R"(,"payload":null})";
      const asio::const_buffer parts[] = {asio::buffer(message)};
      co_return co_await ws.write(parts, true);
    };
    // A cancel that cannot be written meets a connection that is gone, which the read tells.
    asio::co_spawn(context, watching(), [](std::exception_ptr, ErrorCode) {});
    return run_within(within, [this, &buffer]() -> asio::awaitable<ErrorCode> {
      const ErrorCode ec = co_await ws.read(buffer);
      ErrorCode ignored;
      interrupt->cancel(ignored);
      co_return ec;
    }());
  }
};

namespace {

std::string query_escape(std::string_view text) { return url::percent_encode(text, url::kUnreserved); }

std::string describe(const ErrorCode& ec) {
  if (ws_stream::is_timeout(ec)) return "no answer in time (" + ec.message() + ")";
  if (ws_stream::is_message_too_big(ec)) {
    return "the reply is larger than the " + std::to_string(kMaxMessageBytes >> 20) +
           " MiB one message may hold";
  }
  return ec.message();
}

// A read that failed: the reason of the copy's close frame, when one was read ("the copy is
// stopping", "it reads its messages slower than they come: ..."), else the socket's word.
std::string closed_or_described(const ErrorCode& ec, const ws_stream::CloseReason& reason) {
  return reason.reason.empty() ? describe(ec) : reason.reason;
}

// A call's connection that ended under it, as far as the client can tell why: the copy's close
// frame when one was read (it stops, or closed this session and said why), else the socket's word.
// "The copy is stopping" is said only when the copy said it.
std::string lost_or_described(const ErrorCode& ec, const ws_stream::CloseReason& reason) {
  const bool lost = ec == asio::error::eof || ec == asio::error::connection_reset ||
                    ec == asio::error::broken_pipe || ws_stream::is_closed(ec);
  if (!lost) return describe(ec);
  if (reason.reason == kCopyStopping) {
    return copy_stopping_error().text + ": the connection ended before the reply (" + ec.message() + ")";
  }
  if (!reason.reason.empty()) return "the running copy closed this session: " + reason.reason;
  return "the connection to the running copy ended (" + ec.message() + ")";
}

}  // namespace

IpcClient::IpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcClient::IpcClient(IpcClient&&) noexcept = default;
IpcClient& IpcClient::operator=(IpcClient&&) noexcept = default;
IpcClient::~IpcClient() = default;

std::expected<IpcClient, ShellError> IpcClient::connect(std::uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  impl->cancel_event = std::move(options.cancel_event);
  impl->end_with_caller = options.end_with_caller;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto ec = impl->run(impl->ws.connect(std::span(&endpoint, 1)));
  if (ec) return std::unexpected(ShellError{"cannot connect to 127.0.0.1:" + std::to_string(port) +
                                            ": " + describe(ec)});
  impl->ws.socket().set_option(tcp::no_delay(true), ec);
  std::string target = "/?token=" + query_escape(options.token);
  if (!options.window.empty()) target += "&window=" + query_escape(options.window);
  if (!options.events) {
    target += "&events=none";
  } else if (!options.broadcasts) {
    target += "&events=caller";
  }
  if (!options.origin.empty()) impl->ws.request_headers({{"Origin", options.origin}}, false);
  impl->ws.read_message_max(kMaxMessageBytes);
  // A large call goes out as one frame; the mask is applied through a larger buffer.
  impl->ws.auto_fragment(false);
  impl->ws.write_buffer_bytes(64 * 1024);
  std::string host = "127.0.0.1:" + std::to_string(port);
  ws_stream::HandshakeAnswer answer;
  ec = impl->run(impl->ws.handshake(host, target, answer));
  // The server's answers when every session it may hold is busy, and once it is stopping.
  if (ec && answer.status == 503) {
    return std::unexpected(answer.body == kCopyStopping ? copy_stopping_error() : session_limit_error(answer.body));
  }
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
  auto ec = run(ws.write(buffers, true));
  if (ec) return std::unexpected(ShellError{lost_or_described(ec, ws.reason())});
  return {};
}

std::expected<void, ShellError> IpcClient::send_text(std::string_view text) {
  const std::string_view parts[] = {text};
  return impl_->send_parts(parts);
}

std::expected<std::string, ShellError> IpcClient::receive() {
  ws_stream::MessageBuffer buffer;
  auto ec = impl_->run(impl_->ws.read(buffer));
  if (ec) return std::unexpected(ShellError{closed_or_described(ec, impl_->ws.reason())});
  return std::string(buffer.view());
}

std::expected<std::optional<std::string>, ShellError> IpcClient::receive(std::chrono::milliseconds within) {
  ws_stream::MessageBuffer buffer;
  auto ec = impl_->read_watching(buffer, within);
  if (ws_stream::is_timeout(ec)) return std::nullopt;
  if (ec) return std::unexpected(ShellError{closed_or_described(ec, impl_->ws.reason())});
  return std::string(buffer.view());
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
                                                       const CallWorkspace& workspace) {
  std::string reply;
  auto done = rpc(command, payload_json, cwd, workspace, [&reply](std::string_view ok) { reply = ok; });
  if (!done) return std::unexpected(std::move(done.error()));
  return reply;
}

std::expected<void, std::string> IpcClient::rpc(std::string_view command, std::string_view payload_json,
                                                std::string_view cwd, const CallWorkspace& workspace,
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
  if (!workspace.id.empty()) {
    message += R"(,"workspace":)" + Json(workspace.id).dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if (workspace.of_record) {
    message += R"(,"workspaceOfRecord":true)";
  }
  if (!impl_->cancel_event.empty()) {
    message += R"(,"cancel":)" + Json(impl_->cancel_event).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (impl_->end_with_caller) message += R"(,"endWithCaller":true)";
  }
  message.append(R"(,"payload":)");
  const std::string_view parts[] = {message, payload_json, "}}"};
  return call(id, parts, on_reply);
}

std::expected<std::string, std::string> IpcClient::invoke(std::string_view command, std::string_view args_json) {
  if (!json_depth_within(args_json, kMaxArgumentDepth)) {
    return std::unexpected("the arguments are " + too_deep_text(kMaxArgumentDepth));
  }
  const std::int64_t id = impl_->next_id++;
  const std::string message = R"({"id":)" + std::to_string(id) + R"(,"cmd":)" +
                              Json(command).dump(-1, ' ', false, Json::error_handler_t::replace) + R"(,"args":)";
  const std::string_view parts[] = {message, args_json, "}"};
  std::string reply;
  auto done = call(id, parts, [&reply](std::string_view ok) { reply = ok; });
  if (!done) return std::unexpected(std::move(done.error()));
  return reply;
}

std::expected<void, std::string> IpcClient::call(std::int64_t id, std::span<const std::string_view> parts,
                                                 const std::function<void(std::string_view)>& on_reply) {
  if (auto sent = impl_->send_parts(parts); !sent) return std::unexpected(sent.error().text);
  // The server writes a success as {"id":N,"ok":VALUE}: this call's is known by its first bytes,
  // and VALUE's text is handed on as the command wrote it, where it was read, without parsing a
  // large reply (the read buffer's large blocks ask for huge pages).
  const std::string ok_prefix = R"({"id":)" + std::to_string(id) + R"(,"ok":)";
  while (true) {
    ws_stream::MessageBuffer buffer(true);
    auto ec = impl_->read_watching(buffer, impl_->timeout);
    if (ec) return std::unexpected(lost_or_described(ec, impl_->ws.reason()));
    const std::string_view read = buffer.view();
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
      if (impl_->heard) impl_->heard(impl_->events.back());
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

void IpcClient::on_event(std::function<void(const std::string&)> heard) { impl_->heard = std::move(heard); }

void IpcClient::watch_interrupt(int fd) { impl_->interrupt.emplace(impl_->context, fd); }

std::vector<std::string> IpcClient::take_events() {
  std::vector<std::string> out(std::make_move_iterator(impl_->events.begin()),
                               std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  return out;
}

void IpcClient::close() {
  (void)impl_->run(impl_->ws.close());
}

}  // namespace quib::shell
