// The gRPC records: the request a user edits, one connection per call made from it, and the
// events that form a connection's timeline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

// Same names as HttpResponseState, but a type of its own: the two are stored and read apart.
enum class GrpcConnectionState : std::uint8_t { Initialized, Connected, Closed };
codec::Names enum_names(GrpcConnectionState);

enum class GrpcEventType : std::uint8_t {
  Info,
  Error,
  ClientMessage,
  ServerMessage,
  ConnectionStart,
  ConnectionEnd,
};
codec::Names enum_names(GrpcEventType);

inline constexpr std::string_view kGrpcRequestUpdateColumns[] = {
    "updated_at",
    "workspace_id",
    "name",
    "description",
    "folder_id",
    "sort_priority",
    "url",
    "service",
    "method",
    "message",
    "authentication_type",
    "authentication",
    "metadata",
    "setting_validate_certificates",
    "setting_request_message_size",
};

// Every JSON reader starts from this default: `model` "grpc_request", message size 64 MiB.
// `authentication_type` comes before `authentication`, unlike the HTTP and WebSocket requests;
// the array form depends on it.
struct GrpcRequest {
  static constexpr RecordKind kind{"grpc_request", "gr", "grpc_requests",
                                   kGrpcRequestUpdateColumns};

  std::string model{kind.model};
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::optional<std::string> folder_id;  // none at the top of the workspace
  std::optional<std::string> authentication_type;
  AuthenticationMap authentication;
  std::string description;
  std::string message;  // the request message as JSON text, never parsed here
  std::vector<HttpRequestHeader> metadata;
  std::optional<std::string> method;
  std::string name;
  std::optional<std::string> service;
  double sort_priority = 0;
  std::string url;
  InheritedBoolSetting setting_validate_certificates;
  InheritedIntSetting setting_request_message_size{false, kDefaultMessageSize};
  bool operator==(const GrpcRequest&) const = default;
};
const codec::RecordSchema<GrpcRequest>& record_schema(const GrpcRequest*);

inline constexpr std::string_view kGrpcConnectionUpdateColumns[] = {
    "updated_at",
    "service",
    "method",
    "elapsed",
    "status",
    "state",
    "error",
    "trailers",
    "url",
};

// Reads start from the plain zero values: an absent `model` is empty, not "grpc_connection".
struct GrpcConnection {
  static constexpr RecordKind kind{"grpc_connection", "gc", "grpc_connections",
                                   kGrpcConnectionUpdateColumns, kWorkspaceRequestColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string request_id;
  std::int32_t elapsed = 0;  // milliseconds; fill it through clamp_count
  std::optional<std::string> error;
  std::string method;
  std::string service;
  std::int32_t status = 0;  // the call's gRPC status code
  GrpcConnectionState state = GrpcConnectionState::Initialized;
  std::map<std::string, std::string> trailers;
  std::string url;
  bool operator==(const GrpcConnection&) const = default;

  // A wider count saturated to the 32-bit range, so a long call never wraps to a negative time.
};
const codec::RecordSchema<GrpcConnection>& record_schema(const GrpcConnection*);

inline constexpr std::string_view kGrpcEventUpdateColumns[] = {
    "updated_at", "content", "event_type", "metadata", "status", "error"};

// Reads start from the plain zero values; `status` is none unless the event carries one.
struct GrpcEvent {
  static constexpr RecordKind kind{"grpc_event", "ge", "grpc_events",
                                   kGrpcEventUpdateColumns, kWorkspaceRequestConnectionColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string request_id;
  std::string connection_id;
  std::string content;  // a message as JSON text, or a line of information
  std::optional<std::string> error;
  GrpcEventType event_type = GrpcEventType::Info;
  std::map<std::string, std::string> metadata;
  std::optional<std::int32_t> status;
  bool operator==(const GrpcEvent&) const = default;
};
const codec::RecordSchema<GrpcEvent>& record_schema(const GrpcEvent*);

// ---- rows of `grpc_requests`, `grpc_connections` and `grpc_events` ----------------------------
// JSON columns whose text does not read keep the record default: no metadata, no trailers, an
// empty authentication map, the two request settings' defaults.
//
// The enum columns differ: `event_type` holds the JSON string (quotes included) and falls back
// to `info`; `state` holds the bare name and has no fallback, so an unknown state fails that row
// alone with a ModelError.
//
// The 32-bit integer columns (`elapsed`, `status`) read a stored value beyond the 32-bit range
// clamped into it instead of failing: one bad row must not make a connection's list unreadable.

}  // namespace quib::models
