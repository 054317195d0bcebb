// The WebSocket records: the request a user edits, one connection per time it is opened, and
// the events (frames and control events, with their raw bytes) recorded on a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

enum class WebsocketConnectionState : std::uint8_t { Initialized, Connected, Closing, Closed };
codec::Names enum_names(WebsocketConnectionState);

// `Text` is the last variant but the default: an event read without a type is a text frame.
enum class WebsocketEventType : std::uint8_t { Binary, Close, Error, Frame, Open, Ping, Pong, Text };
codec::Names enum_names(WebsocketEventType);

inline constexpr std::string_view kWebsocketRequestUpdateColumns[] = {
    "updated_at",
    "workspace_id",
    "folder_id",
    "authentication",
    "authentication_type",
    "description",
    "headers",
    "message",
    "name",
    "sort_priority",
    "url",
    "url_parameters",
    "setting_send_cookies",
    "setting_store_cookies",
    "setting_validate_certificates",
    "setting_request_message_size",
};

// Every JSON reader starts from this default: `model` "websocket_request", message size 64 MiB.
// No redirect, timeout or HTTP-version setting: a WebSocket handshake has none of them.
struct WebsocketRequest {
  static constexpr RecordKind kind{"websocket_request", "wr", "websocket_requests",
                                   kWebsocketRequestUpdateColumns};

  std::string model{kind.model};
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::optional<std::string> folder_id;  // none at the top of the workspace
  AuthenticationMap authentication;
  std::optional<std::string> authentication_type;
  std::string description;
  std::vector<HttpRequestHeader> headers;  // sent with the handshake
  std::string message;                     // the message to send; may hold template tags
  std::string name;
  double sort_priority = 0;
  std::string url;
  std::vector<HttpUrlParameter> url_parameters;
  InheritedBoolSetting setting_send_cookies;
  InheritedBoolSetting setting_store_cookies;
  InheritedBoolSetting setting_validate_certificates;
  InheritedIntSetting setting_request_message_size{false, kDefaultMessageSize};
  bool operator==(const WebsocketRequest&) const = default;
};
const codec::RecordSchema<WebsocketRequest>& record_schema(const WebsocketRequest*);

inline constexpr std::string_view kWebsocketConnectionUpdateColumns[] = {
    "updated_at", "elapsed", "error", "headers", "state", "status", "url"};

// Reads start from the plain zero values: an absent `model` is empty, not
// "websocket_connection".
struct WebsocketConnection {
  static constexpr RecordKind kind{"websocket_connection", "wc", "websocket_connections",
                                   kWebsocketConnectionUpdateColumns, kWorkspaceRequestColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string request_id;
  std::int32_t elapsed = 0;  // milliseconds
  std::optional<std::string> error;
  std::vector<HttpResponseHeader> headers;  // of the handshake response
  WebsocketConnectionState state = WebsocketConnectionState::Initialized;
  std::int32_t status = 0;  // status code of the handshake response
  std::string url;
  bool operator==(const WebsocketConnection&) const = default;
};
const codec::RecordSchema<WebsocketConnection>& record_schema(const WebsocketConnection*);

inline constexpr std::string_view kWebsocketEventUpdateColumns[] = {
    "updated_at", "message_type", "is_server", "message"};

// Reads start from the plain zero values, but an absent type is `text`.
struct WebsocketEvent {
  static constexpr RecordKind kind{"websocket_event", "we", "websocket_events",
                                   kWebsocketEventUpdateColumns,
                                   kWorkspaceRequestConnectionColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string request_id;
  std::string connection_id;
  bool is_server = false;             // sent by the server rather than by us
  std::vector<std::uint8_t> message;  // the payload byte for byte; JSON: one number per byte
  WebsocketEventType message_type = WebsocketEventType::Text;
  bool operator==(const WebsocketEvent&) const = default;
};
const codec::RecordSchema<WebsocketEvent>& record_schema(const WebsocketEvent*);

// ---- rows of `websocket_requests`, `websocket_connections` and `websocket_events` ------------
// JSON columns whose text does not read keep the record default: empty lists and map, and the
// request settings' defaults (message size 64 MiB).
//
// The enum columns differ: `message_type` holds the JSON string (quotes included) and falls back
// to `text`; `state` holds the bare name and has no fallback, so an unknown state fails that row
// alone with a ModelError.
//
// `elapsed` and `status` read a stored value beyond the 32-bit range clamped into it instead of
// failing: one bad row must not make a connection list unreadable.
//
// `message` is kept byte for byte, never as JSON; NULL or a number there fails the row.

}  // namespace quib::models
