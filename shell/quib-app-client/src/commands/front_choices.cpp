// A front end's choices for a caller with no window of its own: the named record's workspace and
// the workspace's first cookie jar.
#include "front_choices.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>
#include <variant>

#include "body_slips.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/members.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client::app_commands {
namespace {

constexpr std::string_view kWorkspaceId = "workspaceId";
constexpr std::string_view kRequestId = "requestId";
constexpr std::string_view kFolderId = "folderId";
constexpr std::string_view kCookieJarId = "cookieJarId";
constexpr std::string_view kConnectionId = "connectionId";
constexpr std::string_view kEnvironmentId = "environmentId";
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
  if (key == kConnectionId) named.connection_id = text;
  if (key == kEnvironmentId) named.environment_id = text;
}

// The commands that take a jar and what each looks up, and refuses without, before it writes
// anything: the kind of request its `requestId` names (empty: it reads none), and whether a
// given `environmentId` must be stored. A jar is made for a call only once these are found, so
// a call refused by them leaves the database as it was.
struct JarTaker {
  std::string_view command;
  std::string_view request_model;
  bool needs_environment;
};
constexpr JarTaker kJarTakers[] = {
    {"cmd_send_http_request", "http_request", false},
    {"cmd_send_ephemeral_request", "", true},
    {"cmd_ws_connect", "websocket_request", true},
};

// The commands that send the stored HTTP request their `requestId` names.
constexpr std::string_view kStoredHttpSenders[] = {"cmd_send_http_request"};

// Where a named record was found: its workspace and its kind.
struct FoundRequest {
  std::string workspace_id;
  std::string_view model;
};

// The request `id`'s workspace and kind; none when no request has that id.
std::optional<FoundRequest> request_of(models::ClientDbReader& db, const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto found = models::get_any_request(db, id);
  if (!found) return std::nullopt;
  return std::visit(
      [](const auto& request) { return FoundRequest{request.workspace_id, std::decay_t<decltype(request)>::kind.model}; },
      *found);
}

// The workspace of the first of the records that is stored; empty when none is. Each is read by
// its id: nothing is listed or written.
std::string workspace_of(models::ClientDbReader& db, const NamedRecords& named) {
  if (!named.workspace_id.empty() && models::get_workspace(db, named.workspace_id)) return named.workspace_id;
  if (auto request = request_of(db, named.request_id)) return request->workspace_id;
  if (!named.folder_id.empty()) {
    if (auto folder = models::get_folder(db, named.folder_id)) return folder->workspace_id;
  }
  if (!named.connection_id.empty()) {
    if (auto ws = models::get_websocket_connection(db, named.connection_id)) return ws->workspace_id;
    if (auto grpc = models::get_grpc_connection(db, named.connection_id)) return grpc->workspace_id;
  }
  return {};
}

// Whether the lookups `command` makes before it writes would find their records.
bool lookups_succeed(models::ClientDbReader& db, std::string_view command, const NamedRecords& named) {
  const auto* taker = std::ranges::find(kJarTakers, command, &JarTaker::command);
  if (taker == std::end(kJarTakers)) return false;
  if (!taker->request_model.empty()) {
    auto request = request_of(db, named.request_id);
    if (!request || request->model != taker->request_model) return false;
  }
  return !taker->needs_environment || named.environment_id.empty() ||
         models::get_environment(db, named.environment_id).has_value();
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
    if (key != kWorkspaceId && key != kRequestId && key != kFolderId && key != kCookieJarId &&
        key != kConnectionId && key != kEnvironmentId) {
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

FrontChoices front_choices(const shell::App& app, std::string_view command, const NamedRecords& named,
                           const codec::Schema* request) {
  FrontChoices choices;
  auto db = query_manager_db(app);
  if (!db) return choices;
  choices.workspace_id = workspace_of(*db, named);
  if (!named.request_id.empty() && std::ranges::find(kStoredHttpSenders, command) != std::end(kStoredHttpSenders)) {
    if (auto sent = models::get_http_request(*db, named.request_id)) {
      choices.body_slips = body_slips(body_seen(*sent), models::HttpRequest::kind.model);
      std::vector<std::string> variables;
      if (auto environments = models::list_environments(*db, sent->workspace_id)) {
        for (const auto& environment : *environments) {
          for (const auto& variable : environment.variables) {
            if (variable.enabled) variables.push_back(variable.name);
          }
        }
      }
      std::ranges::move(brace_slips(*sent, variables, models::HttpRequest::kind.model),
                        std::back_inserter(choices.body_slips));
    }
  }
  const bool takes_jar = request != nullptr && std::ranges::any_of(request->fields, [](const codec::FieldDesc& field) {
                           return field.key == kCookieJarId;
                         });
  if (choices.workspace_id.empty() || !takes_jar || named.cookie_jar) return choices;
  auto jars = models::list_cookie_jars(*db, choices.workspace_id);
  if (!jars) return choices;
  if (jars->empty()) {
    choices.make_cookie_jar = lookups_succeed(*db, command, named);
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
