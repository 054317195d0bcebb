// The record commands and the table that binds every command name to its body. Each body
// decodes its request (the codec's message, unchanged, when that fails), runs its database work
// on the blocking pool and answers the result's JSON text or the AppError's message.
#include <boost/asio/awaitable.hpp>

#include "command_body.hpp"
#include "quib/app_client/services.hpp"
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
Future models_get_settings(shell::Window window, codec::Json payload) {
  return body<ModelsGetSettingsReq>(std::move(window), std::move(payload),
                                    [](const shell::Window& w, const ModelsGetSettingsReq&) {
                                      auto db = query_manager_db(w.app());
                                      return lift(get_settings(db));
                                    });
}

Future cmd_default_headers(shell::Window window, codec::Json payload) {
  return body<CmdDefaultHeadersReq>(
      std::move(window), std::move(payload), [](const shell::Window&, const CmdDefaultHeadersReq&) {
        return Result<std::vector<models::HttpRequestHeader>>(models::default_workspace_headers());
      });
}

Future models_upsert(shell::Window window, codec::Json payload) {
  return body<ModelsUpsertReq>(
      std::move(window), std::move(payload), [](const shell::Window& w, ModelsUpsertReq& request) {
        shell::App app = w.app();
        auto source = window_source(w);
        auto& blobs = blob_manager_state(app);
        const auto& responses = app.state<ResponsesDir>().path;
        return lift(query_manager_state(app).with_tx([&](models::ClientDb& db) {
          return upsert_any_model(db, std::move(request.model), source, blobs, responses);
        }));
      });
}

Future models_delete(shell::Window window, codec::Json payload) {
  return body<ModelsDeleteReq>(
      std::move(window), std::move(payload), [](const shell::Window& w, ModelsDeleteReq& request) {
        shell::App app = w.app();
        auto source = window_source(w);
        const auto& responses = app.state<ResponsesDir>().path;
        return lift(query_manager_state(app).with_tx([&](models::ClientDb& db) {
          return delete_any_model(db, std::move(request.model), source, blob_manager_state(app),
                                  responses);
        }));
      });
}

Future models_duplicate(shell::Window window, codec::Json payload) {
  return body<ModelsDuplicateReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const ModelsDuplicateReq& request) {
        auto source = window_source(w);
        return lift(query_manager_state(w.app()).with_tx([&](models::ClientDb& db) {
          return duplicate_model(db, request.model_type, request.model_id, source);
        }));
      });
}

Future models_get_graphql_introspection(shell::Window window, codec::Json payload) {
  return body<ModelsGetGraphqlIntrospectionReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const ModelsGetGraphqlIntrospectionReq& request) {
        auto db = query_manager_db(w.app());
        return lift(get_graphql_introspection(db, request.request_id));
      });
}

Future models_upsert_graphql_introspection(shell::Window window, codec::Json payload) {
  return body<ModelsUpsertGraphqlIntrospectionReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const ModelsUpsertGraphqlIntrospectionReq& request) {
        auto source = window_source(w);
        return lift(query_manager_state(w.app()).with_tx([&](models::ClientDb& db) {
          return upsert_graphql_introspection_entry(db, request.workspace_id, request.request_id,
                                                    request.content, source);
        }));
      });
}

Future models_grpc_events(shell::Window window, codec::Json payload) {
  return body<ModelsGrpcEventsReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const ModelsGrpcEventsReq& request) {
        auto db = query_manager_db(w.app());
        return lift(list_grpc_events(db, request.connection_id));
      });
}

Future models_websocket_events(shell::Window window, codec::Json payload) {
  return body<ModelsWebsocketEventsReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const ModelsWebsocketEventsReq& request) {
        auto db = query_manager_db(w.app());
        return lift(list_websocket_events(db, request.connection_id));
      });
}

Future cmd_get_workspace_meta(shell::Window window, codec::Json payload) {
  return body<CmdGetWorkspaceMetaReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdGetWorkspaceMetaReq& request) -> Result<models::WorkspaceMeta> {
        shell::App app = w.app();
        auto workspace = [&] {
          auto reader = query_manager_db(app);
          return get_workspace(reader, request.workspace_id);
        }();
        if (!workspace) return std::unexpected(AppError(workspace.error()));
        return lift(query_manager_state(app).with_tx(
            [&](models::ClientDb& db) { return get_or_create_workspace_meta(db, workspace->id); }));
      });
}

}  // namespace

void register_record_commands(Router& router) {
  router.register_command("cmd_get_workspace_meta", cmd_get_workspace_meta);
  router.register_command("cmd_default_headers", cmd_default_headers);
  router.register_command("models_upsert", models_upsert);
  router.register_command("models_delete", models_delete);
  router.register_command("models_duplicate", models_duplicate);
  router.register_command("models_websocket_events", models_websocket_events);
  router.register_command("models_grpc_events", models_grpc_events);
  router.register_command("models_get_settings", models_get_settings);
  router.register_command("models_get_graphql_introspection", models_get_graphql_introspection);
  router.register_command("models_upsert_graphql_introspection",
                          models_upsert_graphql_introspection);
}

Router build_router() {
  // The commands of the subsystems still to come join with their own register functions.
  Router router;
  register_record_commands(router);
  register_workspace_model_commands(router);
  register_history_commands(router);
  register_window_commands(router);
  register_notification_commands(router);
  register_template_commands(router);
  register_http_send_commands(router);
  register_response_body_commands(router);
  register_response_commands(router);
  return router;
}

}  // namespace quib::app_client::app_commands
