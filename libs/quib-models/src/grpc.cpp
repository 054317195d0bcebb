// Field tables of the gRPC records and their enum and count columns.
#include "quib/models/grpc.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The argument only selects the overload; its value is ignored. The list holds no enumerator
// values, so position is the one link it offers between a name and its state: a state added in the
// middle of the enum needs its name at the same place here.
codec::Names enum_names(GrpcConnectionState) {
  // Static storage lets the array outlive the call, whether or not the returned Names refers back
  // to it.
  static constexpr std::string_view names[] = {"initialized", "connected", "closed"};
  return names;
}

codec::Names enum_names(GrpcEventType) {
  // These texts end up in stored rows through the eventType column, so renaming one changes how
  // existing events read, not just how new ones are written.
  static constexpr std::string_view names[] = {
      "info", "error", "client_message", "server_message", "connection_start", "connection_end",
  };
  return names;
}

namespace {

using ClampedCountColumn = codec::ClampedIntegerColumn<std::int32_t>;
using OptionalClampedCountColumn = codec::OptionalColumn<std::int32_t, ClampedCountColumn>;

}  // namespace

const RecordSchema<GrpcRequest>& record_schema(const GrpcRequest*) {
  // Of the settings in the Folder table, only certificate validation and message size appear here.
  // The authentication map goes through the same codec as in Folder, so both records must change
  // together if its form changes.
  static const Field<GrpcRequest> fields[] = {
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
  static const RecordSchema schema{"GrpcRequest", fields};
  return schema;
}

const RecordSchema<GrpcConnection>& record_schema(const GrpcConnection*) {
  // The third template argument sets how the database column is read, apart from the codec in
  // second place. C++ cannot skip the second argument, so elapsed and status spell out the plain
  // integer codec merely to reach the third.
  static const Field<GrpcConnection> fields[] = {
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
      field<&GrpcConnection::state>("state"),
      field<&GrpcConnection::trailers>("trailers"),
      field<&GrpcConnection::url>("url"),
  };
  static const RecordSchema schema{"GrpcConnection", fields};
  return schema;
}

const RecordSchema<GrpcEvent>& record_schema(const GrpcEvent*) {
  // Here status is optional, unlike in GrpcConnection, so the column rule is the same clamped
  // integer wrapped in OptionalColumn. Codec and column rule must both be of the optional kind, as
  // they serve the same member.
  static const Field<GrpcEvent> fields[] = {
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
  static const RecordSchema schema{"GrpcEvent", fields};
  return schema;
}

}  // namespace quib::models
