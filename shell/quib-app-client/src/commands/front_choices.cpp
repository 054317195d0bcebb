// A front end's choices for a caller with no window of its own: the named record's workspace and
// the workspace's first cookie jar.
#include "front_choices.hpp"

#include <algorithm>

#include "quib/app_client/services.hpp"
#include "quib/codec/members.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client::app_commands {
namespace {

constexpr std::string_view kWorkspaceId = "workspaceId";
constexpr std::string_view kRequestId = "requestId";
constexpr std::string_view kFolderId = "folderId";
constexpr std::string_view kCookieJarId = "cookieJarId";
constexpr std::string_view kRequest = "request";
constexpr std::string_view kModel = "model";

std::string string_member(const codec::Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void take_member(NamedRecords& named, std::string_view key, const codec::Json& value) {
  if (!value.is_string()) {
    if (key == kRequest && value.is_object() && named.workspace_id.empty()) {
      named.workspace_id = string_member(value, kWorkspaceId);
    }
    if (key == kModel && value.is_object()) named.model_workspace_id = string_member(value, kWorkspaceId);
    return;
  }
  if (key == kCookieJarId) named.cookie_jar = true;
  const auto& text = value.get_ref<const std::string&>();
  if (key == kWorkspaceId) named.workspace_id = text;
  if (key == kRequestId) named.request_id = text;
  if (key == kFolderId) named.folder_id = text;
}

// The workspace of the first of the records that is stored; empty when none is.
std::string workspace_of(models::ClientDbReader& db, const NamedRecords& named) {
  if (!named.workspace_id.empty() && models::get_workspace(db, named.workspace_id)) return named.workspace_id;
  if (!named.request_id.empty()) {
    if (auto http = models::get_http_request(db, named.request_id)) return http->workspace_id;
    if (auto grpc = models::get_grpc_request(db, named.request_id)) return grpc->workspace_id;
    if (auto ws = models::get_websocket_request(db, named.request_id)) return ws->workspace_id;
  }
  if (!named.folder_id.empty()) {
    if (auto folder = models::get_folder(db, named.folder_id)) return folder->workspace_id;
  }
  return {};
}

}  // namespace

NamedRecords named_records(const codec::Json& payload) {
  NamedRecords named;
  if (!payload.is_object()) return named;
  for (const auto& [key, value] : payload.items()) take_member(named, key, value);
  return named;
}

NamedRecords named_records(std::string_view payload) {
  NamedRecords named;
  codec::TextReader reader(payload);
  // An object's `workspaceId`, its other members skipped: a record to store may be large.
  auto workspace_in = [&reader](std::string& into) {
    return codec::read_members(reader, [&](const std::string& key) {
      if (key == kWorkspaceId && reader.peek_ws() == '"') return bool(reader.parse_string(into));
      return bool(reader.skip_value());
    });
  };
  codec::read_members(reader, [&](const std::string& key) {
    const bool object = reader.peek_ws() == '{';
    if (key == kRequest && object && named.workspace_id.empty()) return workspace_in(named.workspace_id);
    if (key == kModel && object) return workspace_in(named.model_workspace_id);
    if (key != kWorkspaceId && key != kRequestId && key != kFolderId && key != kCookieJarId) {
      return bool(reader.skip_value());
    }
    codec::Json value;
    if (!reader.parse_json(value)) return false;
    take_member(named, key, value);
    return true;
  });
  return named;
}

std::string missing_workspaces(const shell::App& app, const NamedRecords& named) {
  auto db = query_manager_db(app);
  if (!db) return {};
  std::string missing;
  for (const std::string* id : {&named.workspace_id, &named.model_workspace_id}) {
    if (!id->empty() && !models::get_workspace(*db, *id)) missing += "; no workspace " + *id + " was found";
  }
  return missing;
}

FrontChoices front_choices(const shell::App& app, const NamedRecords& named, const codec::Schema* request) {
  FrontChoices choices;
  auto db = query_manager_db(app);
  if (!db) return choices;
  choices.workspace_id = workspace_of(*db, named);
  const bool takes_jar = request != nullptr && std::ranges::any_of(request->fields, [](const codec::FieldDesc& field) {
                           return field.key == kCookieJarId;
                         });
  if (choices.workspace_id.empty() || !takes_jar || named.cookie_jar) return choices;
  auto jars = models::list_cookie_jars(*db, choices.workspace_id);
  if (!jars) return choices;
  if (jars->empty()) {
    choices.make_cookie_jar = true;
  } else {
    choices.cookie_jar_id = jars->front().id;
  }
  return choices;
}

std::string made_cookie_jar(const shell::App& app, const std::string& workspace_id) {
  auto jar = query_manager_state(app).with_tx(
      [&](models::ClientDb& writer) -> std::expected<std::string, models::ModelError> {
        if (auto made = models::list_cookie_jars_or_create(writer, workspace_id); !made) {
          return std::unexpected(std::move(made.error()));
        }
        auto jars = models::list_cookie_jars(writer, workspace_id);
        if (!jars) return std::unexpected(std::move(jars.error()));
        return jars->empty() ? std::string() : jars->front().id;
      });
  return jar ? std::move(*jar) : std::string();
}

}  // namespace quib::app_client::app_commands
