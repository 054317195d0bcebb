// The record commands and the table that binds every command name to its request record and its
// body. The table reads each request (the codec's message, unchanged, when that fails); each body
// here runs its database work on the blocking pool and answers the result's JSON text or the
// AppError's message.
#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/default_headers.hpp"
#include "quib/models/queries/duplicates.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/graphql_introspections.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdDefaultHeadersReq;
using commands::CmdGetWorkspaceMetaReq;
using commands::ModelsDeleteReq;
using commands::ModelsDuplicateReq;
using commands::ModelsGetGraphqlIntrospectionReq;
using commands::ModelsGetSettingsReq;
using commands::ModelsGrpcEventsReq;
using commands::ModelsUpsertGraphqlIntrospectionReq;
using commands::ModelsUpsertReq;
using commands::ModelsWebsocketEventsReq;

// Answered through the record's JSON value, as the value writer gives it: keys in byte order and
// the 32-bit scale widened exactly (1.1 is 1.100000023841858), not the text writer's "1.1".
Result<codec::Json> get_settings(const shell::Window& w, const ModelsGetSettingsReq&) {
  auto settings = read_db(w.app(), [](models::ClientDbReader& db) { return models::get_settings(db); });
  if (!settings) return std::unexpected(std::move(settings.error()));
  return codec::to_json_value(*settings);
}

Result<std::vector<models::HttpRequestHeader>> default_headers(const shell::Window&,
                                                               const CmdDefaultHeadersReq&) {
  return models::default_workspace_headers();
}

auto upsert(const shell::Window& w, ModelsUpsertReq& request) {
  shell::App app = w.app();
  auto source = window_source(w);
  auto& blobs = blob_manager_state(app);
  const auto& responses = app.state<ResponsesDir>().path;
  return lift(query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return upsert_any_model(db, std::move(request.model), source, blobs, responses);
  }));
}

// The authentication type a record names for a plugin to apply, with the record's tag; none when
// it names none (null inherits, "none" sends without).
std::optional<std::pair<std::string, std::string_view>> plugin_auth_type(const models::AnyModel& model) {
  return std::visit(
      [](const auto& record) -> std::optional<std::pair<std::string, std::string_view>> {
        if constexpr (requires { record.authentication_type; }) {
          const auto& type = record.authentication_type;
          if (type && *type != "none") return std::pair{*type, record.kind.model};
        }
        return std::nullopt;
      },
      model);
}

// Whether the plugins can be asked without starting their runtime for it: a running copy's
// always can; a one-command run's only once a command needed them.
bool plugins_started(const shell::App& app) {
  const auto handle = app.try_state<plugins_ext::PluginManagerHandle>();
  return handle && handle->boot_started();
}

// The upsert; then, to a windowless caller, an authentication type no plugin provides. A front
// end offers only the types there are, but a caller types one, and each send would fail on it.
// A window's upserts ask no plugin, and none starts the runtime to warn (a one-command upsert
// would take the runtime's start-up, many times its own time): the send's failure names them.
Future upsert_warning_of_auth(shell::Window window, ModelsUpsertReq request) {
  const auto call = this_call();
  const auto named = call && call->windowless() ? plugin_auth_type(request.model) : std::nullopt;
  auto storing = blocking<upsert>(window, std::move(request));
  auto stored = co_await std::move(storing);
  if (!stored || !named || !plugins_started(window.app())) co_return stored;
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return stored;
  auto listing = manager->get_http_authentication_summaries(
      plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window)));
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return stored;
  const auto& [type, record] = *named;
  if (std::ranges::any_of(*summaries, [&](const auto& entry) { return entry.summary.name == type; })) co_return stored;
  call->warn(std::string(record) + "'s `authenticationType` \"" + type + "\" fails each of its sends: " +
             plugins::auth_plugin_not_found(type, *summaries).message());
  co_return stored;
}

auto delete_model(const shell::Window& w, ModelsDeleteReq& request) {
  shell::App app = w.app();
  auto source = window_source(w);
  const auto& responses = app.state<ResponsesDir>().path;
  return lift(query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return delete_any_model(db, std::move(request.model), source, blob_manager_state(app),
                            responses);
  }));
}

auto duplicate(const shell::Window& w, const ModelsDuplicateReq& request) {
  auto source = window_source(w);
  return lift(query_manager_state(w.app()).with_tx([&](models::ClientDb& db) {
    return duplicate_model(db, request.model_type, request.model_id, source);
  }));
}

auto get_graphql_introspection(const shell::Window& w,
                               const ModelsGetGraphqlIntrospectionReq& request) {
  return read_db(w.app(), [&](models::ClientDbReader& db) {
    return models::get_graphql_introspection(db, request.request_id);
  });
}

auto upsert_graphql_introspection(const shell::Window& w,
                                  const ModelsUpsertGraphqlIntrospectionReq& request) {
  auto source = window_source(w);
  return lift(query_manager_state(w.app()).with_tx([&](models::ClientDb& db) {
    return upsert_graphql_introspection_entry(db, request.workspace_id, request.request_id,
                                              request.content, source);
  }));
}

auto grpc_events(const shell::Window& w, const ModelsGrpcEventsReq& request) {
  return read_db(w.app(), [&](models::ClientDbReader& db) {
    return list_grpc_events(db, request.connection_id);
  });
}

auto websocket_events(const shell::Window& w, const ModelsWebsocketEventsReq& request) {
  return read_db(w.app(), [&](models::ClientDbReader& db) {
    return list_websocket_events(db, request.connection_id);
  });
}

Result<models::WorkspaceMeta> get_workspace_meta(const shell::Window& w,
                                                 const CmdGetWorkspaceMetaReq& request) {
  shell::App app = w.app();
  auto workspace = read_db(
      app, [&](models::ClientDbReader& db) { return get_workspace(db, request.workspace_id); });
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return lift(query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return get_or_create_workspace_meta(db, workspace->id);
  }));
}

}  // namespace

void register_record_commands(Router& router) {
  router.add<CmdGetWorkspaceMetaReq>("cmd_get_workspace_meta", blocking<get_workspace_meta>);
  router.add<CmdDefaultHeadersReq>("cmd_default_headers", blocking<default_headers>);
  router.add<ModelsUpsertReq>("models_upsert", upsert_warning_of_auth);
  router.add<ModelsDeleteReq>("models_delete", blocking<delete_model>);
  router.add<ModelsDuplicateReq>("models_duplicate", blocking<duplicate>);
  router.add<ModelsWebsocketEventsReq>("models_websocket_events", blocking<websocket_events>);
  router.add<ModelsGrpcEventsReq>("models_grpc_events", blocking<grpc_events>);
  router.add<ModelsGetSettingsReq>("models_get_settings", blocking<get_settings>);
  router.add<ModelsGetGraphqlIntrospectionReq>("models_get_graphql_introspection",
                                               blocking<get_graphql_introspection>);
  router.add<ModelsUpsertGraphqlIntrospectionReq>("models_upsert_graphql_introspection",
                                                  blocking<upsert_graphql_introspection>);
}

namespace {

// The table by group: each register function adds one group's commands. The purposes are what
// `quib --help` shows for each group.
struct GroupEntry {
  std::string_view purpose;
  void (*add)(Router&);
};
constexpr GroupEntry kGroups[] = {
    {"read, write, duplicate and delete stored records; settings", register_record_commands},
    {"list every record of a workspace", register_workspace_model_commands},
    {"delete the history of sends and connections", register_history_commands},
    {"open windows; the program's name and version", register_window_commands},
    {"dismiss notifications", register_notification_commands},
    {"render templates, format JSON and GraphQL, make the example workspace",
     register_template_commands},
    {"send HTTP requests (stored or unsaved) and record their responses",
     register_http_send_commands},
    {"read a response's body as text", register_response_body_commands},
    {"read back or save a stored response: body file, request body, events",
     register_response_commands},
    {"the plugins' start-up errors", register_plugin_commands},
    {"workspace encryption: keys, and templates to and from encrypted secure values",
     register_encryption_commands},
    {"git: status, history, staging, commits, branches and remotes; watch a worktree",
     register_git_commands},
    {"mirror a workspace to a directory of sync files; watch that directory",
     register_sync_commands},
    {"open WebSocket connections, send on them, close them, delete their records",
     register_websocket_commands},
    {"list a gRPC server's services (from its .proto files or by reflection) and call its methods",
     register_grpc_commands},
    {"import files and URLs through the importer plugins, review and commit the plan; cURL "
     "commands as requests; export workspaces",
     register_import_export_commands},
    {"plugins: the registry, local plugins, reload, package information, themes, actions, and the "
     "forms of template functions and authentication schemes",
     register_plugin_feature_commands},
    {"check for updates, restart, send feedback to the maker", register_app_shell_commands},
};

// The commands that need what only a running copy keeps: work that goes on after they answer
// (fed and reported by events), or a connection an earlier call opened.
struct OutlivingCommand {
  std::string_view name;
  std::string_view why;
};
constexpr OutlivingCommand kOutlivingCommands[] = {
    {"cmd_grpc_go", "keeps its gRPC call going after it answers"},
    {"cmd_grpc_client_messages", "sends on a running gRPC call"},
    {"cmd_ws_connect", "keeps its WebSocket connection open after it answers"},
    {"cmd_ws_send", "sends on an open WebSocket connection"},
    {"cmd_git_watch_worktree_status", "keeps watching the worktree after it answers"},
    {"cmd_sync_watch", "keeps watching the directory after it answers"},
};

}  // namespace

std::optional<std::string_view> needs_running_copy(std::string_view command) {
  for (const auto& outliving : kOutlivingCommands) {
    if (outliving.name == command) return outliving.why;
  }
  return std::nullopt;
}

Router build_router() {
  // The commands of the subsystems still to come join with their own register functions.
  Router router;
  for (const GroupEntry& group : kGroups) group.add(router);
  return router;
}

std::vector<CommandGroup> command_groups() {
  std::vector<CommandGroup> groups;
  for (const GroupEntry& group : kGroups) {
    Router one;
    group.add(one);
    groups.push_back({group.purpose, one.names()});
  }
  return groups;
}

}  // namespace quib::app_client::app_commands
