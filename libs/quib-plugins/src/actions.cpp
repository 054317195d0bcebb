// Field tables of the action payloads. The five kinds share one table shape each for their
// actions, list responses and call requests; only the names differ.
#include "quib/plugins/events_actions.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

namespace {

// The schema names of one action kind. The views point at string literals, which last for the
// whole program, so a schema built from them cannot outlive its name.
struct KindNames {
  std::string_view action;
  std::string_view response;
  std::string_view request;
};

// Declared without a body, so a kind that lacks a specialisation fails to build instead of getting
// a wrong name. A new kind also needs a line in the instantiation list, a table for its args
// record and its pair of deserialize functions.
template <class Args>
constexpr KindNames names_of();
// The args type is the key that selects a kind. The names are written out in full because they do
// not follow from one stem by simple joining: the response has the plural `Actions`, the action
// and the request the singular.
template <>
constexpr KindNames names_of<CallHttpRequestActionArgs>() {
  return {"HttpRequestAction", "GetHttpRequestActionsResponse", "CallHttpRequestActionRequest"};
}
template <>
constexpr KindNames names_of<CallWebsocketRequestActionArgs>() {
  return {"WebsocketRequestAction", "GetWebsocketRequestActionsResponse",
          "CallWebsocketRequestActionRequest"};
}
template <>
constexpr KindNames names_of<CallWorkspaceActionArgs>() {
  return {"WorkspaceAction", "GetWorkspaceActionsResponse", "CallWorkspaceActionRequest"};
}
template <>
constexpr KindNames names_of<CallFolderActionArgs>() {
  return {"FolderAction", "GetFolderActionsResponse", "CallFolderActionRequest"};
}
template <>
constexpr KindNames names_of<CallGrpcRequestActionArgs>() {
  return {"GrpcRequestAction", "GetGrpcRequestActionsResponse", "CallGrpcRequestActionRequest"};
}

// `T` appears only in the result, so it cannot be deduced and each caller names it. The JSON value
// is moved in, and a value that does not fit comes back as a `codec::Error`.
template <class T>
std::expected<T, codec::Error> from_value(Json value) {
  return codec::from_json_value<T>(std::move(value));
}

}  // namespace

// Serves all five kinds: `Args` changes the schema's name, while the two fields stay the same. The
// unnamed pointer is never read; its type alone picks the overload.
template <class Args>
const RecordSchema<Action<Args>>& record_schema(const Action<Args>*) {
  using A = Action<Args>;
  // Function-local statics are built once per `Args`, on the first call, and that is thread-safe.
  // They must stay static: the function returns a reference to the schema, and the schema is built
  // over this array.
  static const Field<A> fields[] = {
      field<&A::label>("label"),
      field<&A::icon>("icon"),
  };
  // The template argument of `RecordSchema` is deduced from the element type of `fields`, so a
  // table for the wrong record would not match the declared return type.
  static const RecordSchema schema{names_of<Args>().action, fields};
  return schema;
}

// The list a plugin offers for one kind, together with the ref id of the plugin that offers it.
template <class Args>
const RecordSchema<ActionsResponse<Args>>& record_schema(const ActionsResponse<Args>*) {
  using R = ActionsResponse<Args>;
  // The string is the key in the JSON text and the member pointer says where its value goes, so
  // `pluginRefId` fills `plugin_ref_id`. Renaming a member is harmless; changing a string changes
  // what is exchanged with plugins.
  static const Field<R> fields[] = {
      field<&R::actions>("actions"),
      field<&R::plugin_ref_id>("pluginRefId"),
  };
  static const RecordSchema schema{names_of<Args>().response, fields};
  return schema;
}

// The envelope around a call. For an HTTP request action its JSON has the form {"index": 0,
// "pluginRefId": "...", "args": {"httpRequest": {...}}}, where the inner object is described by
// the args record's own table further down.
template <class Args>
const RecordSchema<CallActionRequest<Args>>& record_schema(const CallActionRequest<Args>*) {
  using C = CallActionRequest<Args>;
  static const Field<C> fields[] = {
      field<&C::index>("index"),
      field<&C::plugin_ref_id>("pluginRefId"),
      field<&C::args>("args"),
  };
  static const RecordSchema schema{names_of<Args>().request, fields};
  return schema;
}

// The three templates have their bodies in this source file, so other source files can link only
// to instantiations made here. The macro emits all three for one kind and supplies the final
// semicolon itself, which is why its uses have none.
#define QUIB_PLUGINS_ACTION_KIND(Args)                                                        \
  template const RecordSchema<Action<Args>>& record_schema(const Action<Args>*);              \
  template const RecordSchema<ActionsResponse<Args>>& record_schema(                          \
      const ActionsResponse<Args>*);                                                          \
  template const RecordSchema<CallActionRequest<Args>>& record_schema(                        \
      const CallActionRequest<Args>*);
QUIB_PLUGINS_ACTION_KIND(CallHttpRequestActionArgs)
QUIB_PLUGINS_ACTION_KIND(CallWebsocketRequestActionArgs)
QUIB_PLUGINS_ACTION_KIND(CallWorkspaceActionArgs)
QUIB_PLUGINS_ACTION_KIND(CallFolderActionArgs)
QUIB_PLUGINS_ACTION_KIND(CallGrpcRequestActionArgs)
#undef QUIB_PLUGINS_ACTION_KIND

const RecordSchema<CallHttpRequestActionArgs>& record_schema(const CallHttpRequestActionArgs*) {
  // The args records are not templated like the tables above, because each kind has its own member
  // and key. This one holds a single field, so the array has one element.
  static const Field<CallHttpRequestActionArgs> fields[] = {
      field<&CallHttpRequestActionArgs::http_request>("httpRequest")};
  static const RecordSchema schema{"CallHttpRequestActionArgs", fields};
  return schema;
}

const RecordSchema<CallWebsocketRequestActionArgs>& record_schema(
    const CallWebsocketRequestActionArgs*) {
  static const Field<CallWebsocketRequestActionArgs> fields[] = {
      field<&CallWebsocketRequestActionArgs::websocket_request>("websocketRequest")};
  static const RecordSchema schema{"CallWebsocketRequestActionArgs", fields};
  return schema;
}

const RecordSchema<CallWorkspaceActionArgs>& record_schema(const CallWorkspaceActionArgs*) {
  static const Field<CallWorkspaceActionArgs> fields[] = {
      field<&CallWorkspaceActionArgs::workspace>("workspace")};
  static const RecordSchema schema{"CallWorkspaceActionArgs", fields};
  return schema;
}

const RecordSchema<CallFolderActionArgs>& record_schema(const CallFolderActionArgs*) {
  static const Field<CallFolderActionArgs> fields[] = {
      field<&CallFolderActionArgs::folder>("folder")};
  static const RecordSchema schema{"CallFolderActionArgs", fields};
  return schema;
}

const RecordSchema<CallGrpcRequestActionArgs>& record_schema(const CallGrpcRequestActionArgs*) {
  // The one args record with two fields: besides the request it carries the proto files under
  // `protoFiles`.
  static const Field<CallGrpcRequestActionArgs> fields[] = {
      field<&CallGrpcRequestActionArgs::grpc_request>("grpcRequest"),
      field<&CallGrpcRequestActionArgs::proto_files>("protoFiles"),
  };
  static const RecordSchema schema{"CallGrpcRequestActionArgs", fields};
  return schema;
}

// From here on, each function fixes the type for `from_value`, which is private to this source
// file. The first five read a whole call request, with `index`, `pluginRefId` and `args`.
std::expected<CallHttpRequestActionRequest, codec::Error>
deserialize_call_http_request_action_request_from_value(Json value) {
  return from_value<CallHttpRequestActionRequest>(std::move(value));
}
std::expected<CallWebsocketRequestActionRequest, codec::Error>
deserialize_call_websocket_request_action_request_from_value(Json value) {
  return from_value<CallWebsocketRequestActionRequest>(std::move(value));
}
std::expected<CallWorkspaceActionRequest, codec::Error>
deserialize_call_workspace_action_request_from_value(Json value) {
  return from_value<CallWorkspaceActionRequest>(std::move(value));
}
std::expected<CallFolderActionRequest, codec::Error>
deserialize_call_folder_action_request_from_value(Json value) {
  return from_value<CallFolderActionRequest>(std::move(value));
}
std::expected<CallGrpcRequestActionRequest, codec::Error>
deserialize_call_grpc_request_action_request_from_value(Json value) {
  return from_value<CallGrpcRequestActionRequest>(std::move(value));
}
// The remaining five read only the args record. They take the object found under `args`, such as
// {"httpRequest": {...}}, not the envelope around it.
std::expected<CallHttpRequestActionArgs, codec::Error>
deserialize_call_http_request_action_args_from_value(Json value) {
  return from_value<CallHttpRequestActionArgs>(std::move(value));
}
std::expected<CallWebsocketRequestActionArgs, codec::Error>
deserialize_call_websocket_request_action_args_from_value(Json value) {
  return from_value<CallWebsocketRequestActionArgs>(std::move(value));
}
std::expected<CallWorkspaceActionArgs, codec::Error>
deserialize_call_workspace_action_args_from_value(Json value) {
  return from_value<CallWorkspaceActionArgs>(std::move(value));
}
std::expected<CallFolderActionArgs, codec::Error>
deserialize_call_folder_action_args_from_value(Json value) {
  return from_value<CallFolderActionArgs>(std::move(value));
}
std::expected<CallGrpcRequestActionArgs, codec::Error>
deserialize_call_grpc_request_action_args_from_value(Json value) {
  return from_value<CallGrpcRequestActionArgs>(std::move(value));
}

}  // namespace quib::plugins
