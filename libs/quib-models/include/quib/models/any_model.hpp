// `AnyModel`: one stored record of any of the twenty kinds. Its JSON form is the record's own
// object; a reader picks the kind by the record's `model` member. `ModelPayload` is what every
// write leaves in the change journal: the record, who wrote it and what the change was.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quib/models/change.hpp"
#include "quib/models/resolved_settings.hpp"
#include "quib/models/cookie_jar.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/graphql_introspection.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/import_source.hpp"
#include "quib/models/key_value.hpp"
#include "quib/models/plugin.hpp"
#include "quib/models/settings.hpp"
#include "quib/models/sync_state.hpp"
#include "quib/models/websocket.hpp"
#include "quib/models/workspace.hpp"

namespace quib::models {

// Every stored kind, in the order of their tags; each type's `kind` describes its table.
using AnyModel =
    std::variant<CookieJar, Environment, Folder, GraphQlIntrospection, GrpcConnection, GrpcEvent,
                 GrpcRequest, HttpRequest, HttpResponse, HttpResponseEvent, ImportSource, KeyValue,
                 Plugin, Settings, SyncState, WebsocketConnection, WebsocketEvent, WebsocketRequest,
                 Workspace, WorkspaceMeta>;

// A request of any of the three kinds, as the lookup by a bare id finds it.
using AnyRequest = std::variant<HttpRequest, GrpcRequest, WebsocketRequest>;

// The kinds of AnyModel's alternatives, in its order.
std::span<const RecordKind* const> record_kinds();
const RecordKind* find_record_kind(std::string_view model);
// None for "settings" and for a tag that names no kind.
std::optional<std::string_view> id_prefix_for_model(std::string_view model);

// The kind tag of the record held ("http_request", ...).
std::string_view model_tag(const AnyModel& model);

// The name to show for a record whose kind is not known in advance: the name of a jar,
// environment, folder or workspace; a request's display name; "No Name" for the other kinds.
std::string model_display_name(const AnyModel& model);

// The source of a resolved setting that came from this record: its model, id and display name.
SettingSource setting_source(const AnyModel& model);

struct ModelPayload {
  AnyModel model;
  UpdateSource update_source;
  ModelChangeEvent change;
  bool operator==(const ModelPayload&) const = default;
};
const codec::RecordSchema<ModelPayload>& record_schema(const ModelPayload*);

}  // namespace quib::models

// Read by the `model` member: "Missing or invalid model" without it, "Failed to deserialize
// AnyModel " and the member's JSON text when it names no kind.
template <>
struct quib::codec::Codec<quib::models::AnyModel> {
  using AnyModel = quib::models::AnyModel;
  [[nodiscard]] static Status read_value(Json&& value, AnyModel& out);
  [[nodiscard]] static Status read_content(Content&& content, AnyModel& out);
  [[nodiscard]] static Status read_text(TextReader& reader, AnyModel& out);
  static void write_text(std::string& out, const AnyModel& model);
  static Json write_value(const AnyModel& model);
  static void write_debug(std::string& out, const AnyModel& model);
  static void append_type_name(std::string& out);
};
