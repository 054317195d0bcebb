// Field tables of the gRPC records and their enum and count columns.
#include "quib/models/grpc.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace quib::models {

using codec::field;
using codec::FieldDesc;
using codec::Schema;

codec::Names enum_names(GrpcConnectionState) {
  static constexpr std::string_view names[] = {"initialized", "connected", "closed"};
  return names;
}

codec::Names enum_names(GrpcEventType) {
  static constexpr std::string_view names[] = {
      "info", "error", "client_message", "server_message", "connection_start", "connection_end",
  };
  return names;
}

std::int32_t GrpcConnection::clamp_count(std::int64_t count) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      count, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

namespace {

// Our own writes never leave the 32-bit range, but a row written by something else may: it
// reads clamped rather than failing, and with it every list that holds the row.
struct ClampedCountColumn {
  static codec::ColumnValue to_column(std::int32_t value) { return std::int64_t{value}; }
  static codec::Status from_column(codec::ColumnValue&& value, std::int32_t& out) {
    const auto* stored = std::get_if<std::int64_t>(&value);
    if (stored == nullptr) return std::unexpected(codec::column_type_error(value));
    out = GrpcConnection::clamp_count(*stored);
    return {};
  }
};

struct OptionalClampedCountColumn {
  static codec::ColumnValue to_column(const std::optional<std::int32_t>& value) {
    return value ? ClampedCountColumn::to_column(*value) : codec::ColumnValue{};
  }
  static codec::Status from_column(codec::ColumnValue&& value, std::optional<std::int32_t>& out) {
    if (std::holds_alternative<std::monostate>(value)) {
      out.reset();
      return {};
    }
    return ClampedCountColumn::from_column(std::move(value), out.emplace());
  }
};

// The bare name is stored; reading takes the text as the contents of a JSON string, so only the
// three names read. There is no fallback: guessing a state could show a finished call as live.
struct ConnectionStateColumn {
  static codec::ColumnValue to_column(GrpcConnectionState state) {
    return std::string(codec::Codec<GrpcConnectionState>::name(state));
  }
  static codec::Status from_column(codec::ColumnValue&& value, GrpcConnectionState& out) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return std::unexpected(codec::column_type_error(value));
    auto state = codec::from_json_text<GrpcConnectionState>('"' + *text + '"');
    if (!state) return std::unexpected(std::move(state.error()));
    out = *state;
    return {};
  }
};

}  // namespace

const Schema& record_schema(const GrpcRequest*) {
  static const FieldDesc fields[] = {
      field<&GrpcRequest::model>("model"),
      field<&GrpcRequest::id>("id"),
      field<&GrpcRequest::created_at>("createdAt"),
      field<&GrpcRequest::updated_at>("updatedAt"),
      field<&GrpcRequest::workspace_id>("workspaceId"),
      field<&GrpcRequest::folder_id>("folderId"),
      field<&GrpcRequest::authentication_type>("authenticationType"),
      field<&GrpcRequest::authentication, AuthenticationMapCodec>("authentication"),
      field<&GrpcRequest::description>("description"),
      field<&GrpcRequest::message>("message"),
      field<&GrpcRequest::metadata>("metadata"),
      field<&GrpcRequest::method>("method"),
      field<&GrpcRequest::name>("name"),
      field<&GrpcRequest::service>("service"),
      field<&GrpcRequest::sort_priority>("sortPriority"),
      field<&GrpcRequest::url>("url"),
      field<&GrpcRequest::setting_validate_certificates>("settingValidateCertificates"),
      field<&GrpcRequest::setting_request_message_size>("settingRequestMessageSize"),
  };
  static const Schema schema{"GrpcRequest", fields};
  return schema;
}

const Schema& record_schema(const GrpcConnection*) {
  static const FieldDesc fields[] = {
      field<&GrpcConnection::model>("model"),
      field<&GrpcConnection::id>("id"),
      field<&GrpcConnection::created_at>("createdAt"),
      field<&GrpcConnection::updated_at>("updatedAt"),
      field<&GrpcConnection::workspace_id>("workspaceId"),
      field<&GrpcConnection::request_id>("requestId"),
      field<&GrpcConnection::elapsed, codec::Codec<std::int32_t>, ClampedCountColumn>("elapsed"),
      field<&GrpcConnection::error>("error"),
      field<&GrpcConnection::method>("method"),
      field<&GrpcConnection::service>("service"),
      field<&GrpcConnection::status, codec::Codec<std::int32_t>, ClampedCountColumn>("status"),
      field<&GrpcConnection::state, codec::Codec<GrpcConnectionState>, ConnectionStateColumn>(
          "state"),
      field<&GrpcConnection::trailers>("trailers"),
      field<&GrpcConnection::url>("url"),
  };
  static const Schema schema{"GrpcConnection", fields};
  return schema;
}

const Schema& record_schema(const GrpcEvent*) {
  static const FieldDesc fields[] = {
      field<&GrpcEvent::model>("model"),
      field<&GrpcEvent::id>("id"),
      field<&GrpcEvent::created_at>("createdAt"),
      field<&GrpcEvent::updated_at>("updatedAt"),
      field<&GrpcEvent::workspace_id>("workspaceId"),
      field<&GrpcEvent::request_id>("requestId"),
      field<&GrpcEvent::connection_id>("connectionId"),
      field<&GrpcEvent::content>("content"),
      field<&GrpcEvent::error>("error"),
      // Stored quoted, as JSON text: damaged text falls back to `info`.
      field<&GrpcEvent::event_type, codec::Codec<GrpcEventType>, codec::JsonColumn<GrpcEventType>>(
          "eventType"),
      field<&GrpcEvent::metadata>("metadata"),
      field<&GrpcEvent::status, codec::Codec<std::optional<std::int32_t>>,
            OptionalClampedCountColumn>("status"),
  };
  static const Schema schema{"GrpcEvent", fields};
  return schema;
}

}  // namespace quib::models
