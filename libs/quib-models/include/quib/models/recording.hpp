// The history that the gRPC and WebSocket clients and the HTTP send pipeline write while they
// work: connection records, their events, and a response with its timeline. Each recording is
// one write transaction of its own, journalled, so the windows see a call or connection as it
// runs. The clients themselves (transport, URL parsing, metadata conversion) live above this
// library and hand over plain values.
//
// A connection or response the user deletes while it runs stays deleted: every later write of it
// or of one of its events first finds its row gone, fails with ModelNotFound and writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/blob_store.hpp"
#include "quib/models/change.hpp"
#include "quib/models/error.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/init.hpp"
#include "quib/models/websocket.hpp"

namespace quib::models {

using RecordingClock = std::chrono::steady_clock;

// Whole milliseconds from `start` to now (0 when the clock reads earlier), saturated to the
// 32-bit range rather than wrapped, so a long call never shows a negative time.
std::int32_t elapsed_since(RecordingClock::time_point start);

// ---- gRPC connections (window `label` is the source of each) ----

// A new `initialized` call of the rendered request, status -1.
[[nodiscard]] std::expected<GrpcConnection, ModelError> create_grpc_connection(
    QueryManager& query_manager, const GrpcRequest& request, std::string_view label);
// The call could not be set up: `closed` with the client's error text; status stays.
[[nodiscard]] std::expected<GrpcConnection, ModelError> fail_grpc_connection(
    QueryManager& query_manager, RecordingClock::time_point start, std::string_view error,
    const GrpcConnection& connection, std::string_view label);
// The call's task ended: the stored connection `closed` with `status`, and with `error` (the
// text of the call's `connection_end`) when it failed with one.
[[nodiscard]] std::expected<GrpcConnection, ModelError> finish_grpc_connection(
    QueryManager& query_manager, RecordingClock::time_point start, std::int32_t status,
    std::string_view connection_id, std::string_view label,
    std::optional<std::string_view> error = std::nullopt);
// Cancelled first: the stored connection `closed` with status 1 (CANCELLED).
[[nodiscard]] std::expected<GrpcConnection, ModelError> cancel_grpc_connection(
    QueryManager& query_manager, RecordingClock::time_point start,
    std::string_view connection_id, std::string_view label);
// The status a finished call closes with: that of its first `connection_end` event, else 14
// (UNAVAILABLE), also when that event has none.
std::int32_t grpc_final_status(std::span<const GrpcEvent> events);

// ---- WebSocket connections and events (window `label` is the source of each) ----

[[nodiscard]] std::expected<WebsocketConnection, ModelError> create_websocket_connection(
    QueryManager& query_manager, std::string_view workspace_id, std::string_view request_id,
    std::string_view label);
// `closed` with "Failed to parse URL {parse_error}".
[[nodiscard]] std::expected<WebsocketConnection, ModelError> reject_websocket_url(
    QueryManager& query_manager, const WebsocketConnection& connection,
    std::string_view parse_error, std::string_view label);
// `closed` with the client's error text.
[[nodiscard]] std::expected<WebsocketConnection, ModelError> fail_websocket_connection(
    QueryManager& query_manager, const WebsocketConnection& connection, std::string_view error,
    std::string_view label);
[[nodiscard]] std::expected<WebsocketEvent, ModelError> record_websocket_open_event(
    QueryManager& query_manager, const WebsocketConnection& connection,
    std::string_view request_id, std::string_view label);
// `connected` with the handshake's status and headers and the rendered url.
[[nodiscard]] std::expected<WebsocketConnection, ModelError> mark_websocket_connected(
    QueryManager& query_manager, const WebsocketConnection& connection, std::int32_t status,
    std::vector<HttpResponseHeader> headers, std::string_view url, std::string_view label);
[[nodiscard]] std::expected<WebsocketEvent, ModelError> record_websocket_sent_message(
    QueryManager& query_manager, const WebsocketConnection& connection,
    std::string_view request_id, std::span<const std::uint8_t> message, std::string_view label);
[[nodiscard]] std::expected<WebsocketEvent, ModelError> record_websocket_send_error(
    QueryManager& query_manager, const WebsocketConnection& connection, std::string_view error,
    std::string_view label);
// The stored connection `closing`; one already `closed` stays as it is.
[[nodiscard]] std::expected<WebsocketConnection, ModelError> mark_websocket_closing(
    QueryManager& query_manager, std::string_view connection_id, std::string_view label);

// One message the reader delivered. A close carries its frame's reason text alone (the code is
// not kept), or nothing without a frame.
struct WebsocketMessage {
  WebsocketEventType type = WebsocketEventType::Text;  // text, binary, ping, pong, close, frame
  std::vector<std::uint8_t> payload;
  bool operator==(const WebsocketMessage&) const = default;
};

// The writes of one connection's forwarding task, from the connected record it started with.
// Borrows `query_manager`, which must outlive it. Used by that task alone.
class WebsocketStreamRecorder {
 public:
  WebsocketStreamRecorder(QueryManager& query_manager, WebsocketConnection connected,
                          std::string workspace_id, std::string request_id, std::string label);

  // A server message as an event; a close message is remembered.
  [[nodiscard]] std::expected<WebsocketEvent, ModelError> received(
      const WebsocketMessage& message);
  // Server messages as events, in order, in one transaction: all stored or none. Their
  // payloads move into the events, as a run may hold megabytes.
  [[nodiscard]] std::expected<void, ModelError> received_all(
      std::vector<WebsocketMessage> messages);
  // The same, taking the payloads only once the transaction has begun: when the write
  // connection was not had within the pool's wait (is_pool_wait_over), nothing was begun and
  // `messages` are as they were, for another try. A message received is never lost to a wait.
  [[nodiscard]] std::expected<void, ModelError> received_run(
      std::vector<WebsocketMessage>& messages);
  // The stream has ended: a close event when the server sent none, then the connection
  // `closed`, from the task's copy, with `error` when a write that failed ended it. A
  // connection deleted meanwhile is not written again.
  [[nodiscard]] std::expected<WebsocketConnection, ModelError> stream_ended(
      std::optional<std::string> error = std::nullopt);

 private:
  QueryManager* query_manager_;
  WebsocketConnection connection_;
  std::string workspace_id_;
  std::string request_id_;
  std::string label_;
  bool server_closed_ = false;
};

// ---- HTTP responses and their timelines ----

// The one rule for closing the response of a failed send: `closed`, `error`, `elapsed`. The
// header time takes the elapsed time while it is 0, and, without a response head (status 0),
// while it still equals the old elapsed time (the copy an earlier close made).
void close_failed_http_response(HttpResponse& response, std::string_view error,
                                std::int32_t elapsed);

// The errors the start-up maintenance gives what a previous run left open.
inline constexpr std::string_view kInterruptedResponseError =
    "The response was interrupted and its body may be incomplete";
inline constexpr std::string_view kInterruptedWebsocketError =
    "The connection was interrupted and its messages may be incomplete";
inline constexpr std::string_view kInterruptedGrpcError =
    "The call was interrupted and its messages may be incomplete";

// The entries of one response's timeline, in order.
struct HttpResponseTimelineRun {
  std::string response_id;
  std::string workspace_id;
  std::vector<HttpResponseEventData> events;
};

// The writes of HTTP sends: the response records and their timelines. Every write after the
// first finds the response's row first (by its key, so a row that no longer reads still counts):
// a response the user deleted during its send is ModelNotFound and nothing of it is written.
// Copies of the managers share their pools; each write is one transaction, so the recorder may
// be used from any thread.
class HttpResponseRecorder {
 public:
  using Result = std::expected<HttpResponse, ModelError>;

  HttpResponseRecorder(QueryManager query_manager, UpdateSource source, BlobManager blobs,
                       std::filesystem::path responses_dir);

  // The first write: `response` stored as a new row (under its id when it has one), the
  // request's history pruned to kHistoryKeep around it.
  [[nodiscard]] Result create(const HttpResponse& response);
  // A later write of a send's own copy, with `events` added to its timeline (in order) in the
  // same transaction.
  [[nodiscard]] Result update(const HttpResponse& response,
                              std::vector<HttpResponseEventData> events = {});
  // The send's last write, as `update`, of its closed copy: then the request's history is pruned
  // to kHistoryKeep counting this response, which goes too when it stands past the cap (it was
  // kept there while it ran). Nothing of the send is written after it.
  [[nodiscard]] Result close(const HttpResponse& response,
                             std::vector<HttpResponseEventData> events = {});
  // A failed send whose copy may be older than the row: the stored row closed with
  // close_failed_http_response, and pruned as by `close`. A response never stored (empty id) is
  // closed in the copy only.
  [[nodiscard]] Result fail(const HttpResponse& response, std::string_view error,
                            std::int32_t elapsed);
  // Timeline runs of several responses in one transaction. A run whose response is gone is
  // stored nowhere and comes back in the list of gone ids.
  [[nodiscard]] std::expected<std::vector<std::string>, ModelError> append_timelines(
      std::vector<HttpResponseTimelineRun> runs);

  const UpdateSource& source() const { return source_; }

 private:
  [[nodiscard]] Result write(const HttpResponse& response, std::vector<HttpResponseEventData> events,
                             bool last);

  QueryManager query_manager_;
  UpdateSource source_;
  BlobManager blobs_;
  std::filesystem::path responses_dir_;
};

// ---- gRPC call events ----

// A gRPC status as the client received it, metadata already converted to text.
struct GrpcStatusInfo {
  std::int32_t code = 0;
  std::string message;
  std::map<std::string, std::string> metadata;
};

// The client's stream failure: its message, and the server's status when one came.
struct GrpcStreamFailure {
  std::string message;
  std::optional<GrpcStatusInfo> status;
};

// What a holding recorder's write_held() stored: how many events, and the status of the call's
// end (its `connection_end`) when that was among them.
struct HeldGrpcEvents {
  std::size_t stored = 0;
  bool ended = false;
  std::optional<std::int32_t> end_status;
  std::optional<std::string> end_error;  // that event's error text
};

// The events of one call, each a new row from a copy of the call's base event (workspace,
// request and connection ids), stored as the window `label`. Borrows `query_manager`. A copy
// may record from another task (the outgoing messages of a streaming call): recordings hold
// the write connection one at a time, so they commit in the order they were asked for.
//
// Each event is a transaction of its own, except through a holding recorder: its events wait in
// it (each method answers the event as it will be stored, without its id) until write_held()
// stores them in one transaction, in order, each still its own row and journal row.
class GrpcEventRecorder {
 public:
  using Result = std::expected<GrpcEvent, ModelError>;

  GrpcEventRecorder(QueryManager& query_manager, GrpcEvent base, std::string label);

  // A recorder of the same call that holds its events for write_held().
  [[nodiscard]] GrpcEventRecorder holding() const;
  // The held events stored, all or none (ModelNotFound when the call's record is gone); the
  // recorder holds none afterwards either way. The events move into the windows' notices: none
  // is copied, and none comes back.
  [[nodiscard]] std::expected<HeldGrpcEvents, ModelError> write_held();
  std::size_t held() const { return held_.size(); }

  [[nodiscard]] Result connection_start(std::string_view url,
                                        std::map<std::string, std::string> metadata);
  [[nodiscard]] Result request_message(std::string_view message);
  [[nodiscard]] Result client_message(std::string_view message);
  [[nodiscard]] Result client_message_refused(std::string_view error);
  // The response headers of a single response or of an opened stream.
  [[nodiscard]] Result response_received(std::map<std::string, std::string> metadata);
  [[nodiscard]] Result server_message(std::string_view json);
  // A holding recorder's server message, its text moved in and not answered: a stream's
  // messages may be megabytes each, and neither a copy to store nor one to answer is made.
  void hold_server_message(std::string json);
  [[nodiscard]] Result response_unreadable(std::string_view error);
  [[nodiscard]] Result call_complete();
  [[nodiscard]] Result stream_complete(std::map<std::string, std::string> trailers);
  [[nodiscard]] Result request_failed(const GrpcStreamFailure& failure);
  [[nodiscard]] Result request_failed(std::string_view error);
  [[nodiscard]] Result stream_failed(const GrpcStreamFailure& failure);
  [[nodiscard]] Result stream_failed(std::string_view error);
  [[nodiscard]] Result stream_broke(const GrpcStatusInfo& status);
  [[nodiscard]] Result cancelled();

 private:
  [[nodiscard]] Result record(GrpcEvent event);
  // With `hand_over` the events move into the windows' notices and none comes back.
  [[nodiscard]] std::expected<std::vector<GrpcEvent>, ModelError> write(
      std::vector<GrpcEvent> events, bool hand_over);
  [[nodiscard]] Result ended(std::string_view content, const GrpcStreamFailure& failure);

  QueryManager* query_manager_;
  GrpcEvent base_;
  std::string label_;
  bool holding_ = false;
  std::vector<GrpcEvent> held_;
};

}  // namespace quib::models
