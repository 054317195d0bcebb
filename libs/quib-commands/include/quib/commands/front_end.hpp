// Records the core exchanges with the front end and with the maker's web services: a few command
// results, the payloads of events pushed to the windows, the replies the front end sends back on
// events, the notifications read from the notification service and the feedback post's body.
// Written records carry every key in table order, an absent value as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/codec/unions.hpp"
#include "quib/models/http_response.hpp"

namespace quib::commands {

// Compact JSON text of a command result.
std::string write_json_text(const codec::Json& value);

// One value read from a whole JSON text; errors met while reading carry their position.
template <class T>
[[nodiscard]] std::expected<T, codec::Error> read_json_text(std::string_view text) {
  return codec::from_json_text<T>(text);
}

// ---- command results -----------------------------------------------------------------------

struct GrpcMethodSchema {
  std::string name;
  std::string schema;  // JSON schema of the input message, as JSON text
  bool client_streaming = false;
  bool server_streaming = false;
};

struct AppInfo {
  bool is_dev = false;
  std::string version;
  std::optional<std::string> cli_version;  // none when the `quib` program gives none
  std::string name;
  std::string app_data_dir;
  std::string app_log_dir;
  std::string vendored_plugin_dir;
  std::string default_project_dir;
  bool feature_updater = true;
};

// The event the front end emits to stop a watch.
struct WatchStartResult {
  std::string unlisten_event;
};

// The unsaved send's result, `{"response": <record>, "body": [<one number per byte>]}`, written
// in one pass into a text reserved at its final size: the list of numbers is up to four times
// the body, and no copy of it is made on the way.
std::string ephemeral_response_text(const models::HttpResponse& response, std::string_view body);
// The size of that text.
std::size_t ephemeral_response_size(const models::HttpResponse& response, std::string_view body);

struct FontLists {
  std::vector<std::string> editor_fonts;
  std::vector<std::string> ui_fonts;
};

// ---- events pushed to the windows ----------------------------------------------------------

struct NavigateWorkspacePayload {
  std::string workspace_id;
  std::optional<std::string> environment_id;
};

struct PluginUpdateInfo {
  std::string name;
  std::string current_version;
  std::string latest_version;
};
struct PluginUpdatesAvailable {
  std::uint64_t update_count = 0;
  std::vector<PluginUpdateInfo> plugins;
};

// Every key may be absent from the notification service's reply.
struct QuibNotificationAction {
  std::string label;
  std::string url;
};
struct QuibNotification {
  codec::DateTime timestamp;  // UTC; written as RFC 3339 with Z
  std::optional<double> timeout;
  std::string id;
  std::optional<std::string> title;
  std::string message;
  std::optional<std::string> color;
  std::optional<QuibNotificationAction> action;
};

enum class UpdateInstallMode { Integrated, Flatpak, Manual };
codec::Names enum_names(UpdateInstallMode);

struct UpdateAvailablePayload {
  std::string reply_event_id;  // the event on which the front end answers with UpdateResponse
  std::string version;
  bool downloaded = false;
  UpdateInstallMode install = UpdateInstallMode::Integrated;
};

// One change seen by the sync directory watch; `kind` as the file watcher names it.
struct WatchEvent {
  std::vector<std::string> paths;
  std::string kind;
};

// ---- replies the front end sends on events -------------------------------------------------

enum class UpdateChoice { Install, Skip };
codec::Names enum_names(UpdateChoice);

struct UpdateAck {
  static constexpr std::string_view tag_name = "ack";
};
struct UpdateAction {
  static constexpr std::string_view tag_name = "action";
  UpdateChoice action = UpdateChoice::Install;
};
using UpdateResponse = std::variant<UpdateAck, UpdateAction>;

struct GrpcMessage {
  static constexpr std::string_view tag_name = "Message";
  std::string value;  // rendered as a template before it is sent
};
struct GrpcCancel {
  static constexpr std::string_view tag_name = "Cancel";
};
struct GrpcCommit {
  static constexpr std::string_view tag_name = "Commit";
};
using GrpcClientEvent = std::variant<GrpcMessage, GrpcCancel, GrpcCommit>;

// ---- the maker's web services --------------------------------------------------------------

struct FeedbackBody {
  std::string feature;
  std::string text;
  std::string app_version;
  std::string os;
};

const codec::RecordSchema<GrpcMethodSchema>& record_schema(const GrpcMethodSchema*);
const codec::RecordSchema<AppInfo>& record_schema(const AppInfo*);
const codec::RecordSchema<WatchStartResult>& record_schema(const WatchStartResult*);
const codec::RecordSchema<FontLists>& record_schema(const FontLists*);
const codec::RecordSchema<NavigateWorkspacePayload>& record_schema(const NavigateWorkspacePayload*);
const codec::RecordSchema<PluginUpdateInfo>& record_schema(const PluginUpdateInfo*);
const codec::RecordSchema<PluginUpdatesAvailable>& record_schema(const PluginUpdatesAvailable*);
const codec::RecordSchema<QuibNotificationAction>& record_schema(const QuibNotificationAction*);
const codec::RecordSchema<QuibNotification>& record_schema(const QuibNotification*);
const codec::RecordSchema<UpdateAvailablePayload>& record_schema(const UpdateAvailablePayload*);
const codec::RecordSchema<WatchEvent>& record_schema(const WatchEvent*);
const codec::RecordSchema<UpdateAction>& record_schema(const UpdateAction*);
const codec::RecordSchema<FeedbackBody>& record_schema(const FeedbackBody*);

}  // namespace quib::commands

template <>
struct quib::codec::TaggedUnion<quib::commands::UpdateResponse> {
  static constexpr std::string_view name = "UpdateResponse";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::ExternalUnion<quib::commands::GrpcClientEvent> {
  static constexpr std::string_view name = "GrpcClientEvent";
};
