// The send pipeline: one request from its send context to a recorded exchange. It renders the
// request, builds the sendable request and its body, lets the authentication hook amend it,
// runs the transport on a thread of the send pool (quib/send/workers.hpp), streams the response
// body into its file (and a body sink or memory), keeps the record current while the body
// arrives, and closes it, every failure included. The timeline goes with the record's writes or
// through the pool's timeline writer; a streamed request body is stored as it is read. Log
// target "quib::send".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quib/http/event.hpp"
#include "quib/http/manager.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/types.hpp"
#include "quib/models/cookie.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/http_response.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"
#include "quib/send/error.hpp"
#include "quib/templates/renderer.hpp"

namespace quib::send {

// Applies the request's authentication scheme to the sendable request (headers added or
// replaced, query parameters added). `rendered` is the rendered request. Success, or a text.
class AuthHook {
 public:
  virtual ~AuthHook() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> apply(
      const models::HttpRequest& rendered, const std::string& auth_context_id,
      http::SendableHttpRequest& request) = 0;
};

// Gets a client and runs the network transaction (redirects, cookies). Timeline entries go to
// `events`. The pipeline calls `start` on a thread of the send pool and steps what it gives, so a
// send waiting on the network holds no thread; `send` is the same run whole, waiting.
class TransportHook {
 public:
  virtual ~TransportHook() = default;
  [[nodiscard]] virtual std::expected<http::SendableHttpResponse, http::Error> send(
      http::SendableHttpRequest request, const http::EventSender& events,
      http::CookieOptions cookies) = 0;
  // By default the whole `send`, for transports that never wait on the network.
  [[nodiscard]] virtual std::unique_ptr<http::PendingResponse> start(http::SendableHttpRequest request,
                                                                     const http::EventSender& events,
                                                                     http::CookieOptions cookies) {
    return http::settled(send(std::move(request), events, std::move(cookies)));
  }
};

// The command road's transport: the connection manager's cached client for the send's
// connection settings, then the transaction. A client that cannot be built fails the transport.
// `owner` keeps the hook's manager alive for as long as the send runs (a send may outlive the
// registry that handed the manager out).
class ConnectionManagerTransport final : public TransportHook {
 public:
  explicit ConnectionManagerTransport(http::HttpSendHook hook, std::shared_ptr<const void> owner = {})
      : hook_(std::move(hook)), owner_(std::move(owner)) {}
  [[nodiscard]] std::expected<http::SendableHttpResponse, http::Error> send(
      http::SendableHttpRequest request, const http::EventSender& events,
      http::CookieOptions cookies) override;
  [[nodiscard]] std::unique_ptr<http::PendingResponse> start(http::SendableHttpRequest request,
                                                             const http::EventSender& events,
                                                             http::CookieOptions cookies) override;

 private:
  http::HttpSendHook hook_;
  std::shared_ptr<const void> owner_;
};

// The HTTP send hook for a send context: the connection id (the plugin context's id), the
// context's settings, DNS overrides, certificates and proxy, the manager and the cancel flag.
http::HttpSendHook make_send_hook(const SendContext& context, std::string connection_id,
                                  http::HttpConnectionManager& manager,
                                  const std::optional<CancelReceiver>& cancel);

// Every chunk of the response body, as it arrives. A sink that returns false is ignored.
using BodySink = std::function<bool(std::string_view chunk)>;

// The most of a body a send without a record or a sink keeps in memory for its caller. No reply
// of the application's carries more (one message is 256 MiB, the body's bytes as numbers at least
// two characters each; a plugin's message is 96 MiB), and a peer that never stops sending must not
// fill the memory.
inline constexpr std::uint64_t kMaxBodyInMemory = std::uint64_t{128} << 20;

struct SendInputs {
  SendContext context;
  // The record this send fills in: one with an id is already stored and the first write updates
  // it, one without is created by that write; none: a fresh in-memory record.
  std::optional<models::HttpResponse> response;
  // None: nothing is written anywhere, no body file.
  std::optional<PersistenceContext> persistence;
  std::shared_ptr<templates::TemplateCallback> template_callback;
  std::shared_ptr<TransportHook> transport;
  std::optional<http::EventSender> event_forwarder;
  BodySink body_sink;  // empty: none
  // Kept in memory (neither a record nor a sink), a body longer than this fails the read.
  std::uint64_t max_body_in_memory = kMaxBodyInMemory;
  std::optional<CancelReceiver> cancel;
  std::shared_ptr<AuthHook> auth;  // null: the step is skipped
  // Where file checks, file opening and the body building run.
  boost::asio::any_io_executor blocking;
};

struct BodyInMemory {
  std::string bytes;
};
struct BodyStreamed {};  // sent to the body sink
struct BodyNotKept {};   // the body file holds it
using ResponseBody = std::variant<BodyInMemory, BodyStreamed, BodyNotKept>;

struct SendOutcome {
  models::HttpResponse response;
  models::HttpRequest rendered_request;
  ResponseBody body;
  // The cookie store's cookies after the send, when the context had a store.
  std::optional<std::vector<models::Cookie>> cookies;
};

// A failed send: its error, and what became of its record.
struct SendFailure {
  SendError error;
  // A persisted send's record as stored with the failure: closed, `error` the error's message,
  // the bytes received counted.
  std::optional<models::HttpResponse> recorded;
  // Why a persisted send's failure could not be stored (ModelNotFound: the response was deleted
  // during the send). Neither is set when there was no record to close.
  std::optional<models::ModelError> unrecorded;
};

// A send is persisted when `persistence` is given and the request's id is not empty; only then
// are the record, the timeline and the request body written, and every failure recorded on the
// record. Any send with `persistence` writes its body file. A send cancelled because its pool
// stopped closes its record with the bytes received and an error saying so.
boost::asio::awaitable<std::expected<SendOutcome, SendFailure>> send_http_request(SendInputs inputs);

}  // namespace quib::send
