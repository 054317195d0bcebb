// The front end's whole picture in one reply: settings, workspaces, key values and plugins, and,
// for a named workspace, its records of ten kinds, after making sure it has a base environment,
// a cookie jar and a meta. The reply is the list's JSON text, ASCII only, inside a JSON string.
#include <string>
#include <vector>

#include "command_body.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/text_writer.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::ModelsWorkspaceModelsReq;
using models::AnyModel;
using models::ModelError;

template <class T>
std::expected<void, ModelError> append(std::vector<AnyModel>& out,
                                       std::expected<std::vector<T>, ModelError> records) {
  if (!records) return std::unexpected(std::move(records.error()));
  for (auto& record : *records) out.emplace_back(std::move(record));
  return {};
}

// The three records every workspace must have; created (source background) when missing.
std::expected<void, ModelError> ensure_workspace_records(models::QueryManager& queries,
                                                         const std::string& workspace_id) {
  return queries.with_tx([&](models::ClientDb& db) -> std::expected<void, ModelError> {
    if (auto base = ensure_base_environment(db, workspace_id); !base) {
      return std::unexpected(std::move(base.error()));
    }
    if (auto jars = list_cookie_jars_or_create(db, workspace_id); !jars) return jars;
    if (auto meta = get_or_create_workspace_meta(db, workspace_id); !meta) {
      return std::unexpected(std::move(meta.error()));
    }
    return {};
  });
}

std::expected<void, ModelError> append_workspace_records(models::ClientDbReader& db,
                                                         std::vector<AnyModel>& out,
                                                         const std::string& id) {
  if (auto done = append(out, list_cookie_jars(db, id)); !done) return done;
  if (auto done = append(out, list_environments(db, id)); !done) return done;
  if (auto done = append(out, list_folders(db, id)); !done) return done;
  if (auto done = append(out, list_grpc_connections(db, id)); !done) return done;
  if (auto done = append(out, list_grpc_requests(db, id)); !done) return done;
  if (auto done = append(out, list_http_requests(db, id)); !done) return done;
  if (auto done = append(out, list_http_responses(db, id)); !done) return done;
  if (auto done = append(out, list_websocket_connections(db, id)); !done) return done;
  if (auto done = append(out, list_websocket_requests(db, id)); !done) return done;
  return append(out, list_workspace_metas(db, id));
}

Result<std::string> workspace_models(const shell::Window& window,
                                     const ModelsWorkspaceModelsReq& request) {
  auto& queries = query_manager_state(window.app());
  std::vector<AnyModel> list;
  {
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    auto settings = get_settings(*db);
    if (!settings) return std::unexpected(AppError(settings.error()));
    list.emplace_back(std::move(*settings));
    if (auto done = append(list, list_workspaces(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
    if (auto done = append(list, list_key_values(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
  // No plugin runtime runs in this program yet, so the stored plugin records go out as stored.
  {
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    if (auto done = append(list, list_plugins(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
  if (request.workspace_id) {
    if (auto ensured = ensure_workspace_records(queries, *request.workspace_id); !ensured) {
      return std::unexpected(AppError(ensured.error()));
    }
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    if (auto done = append_workspace_records(*db, list, *request.workspace_id); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
  std::string text;
  text.reserve(128);
  codec::append_json_text(text, list);
  return codec::ascii_escape_json_text(text);
}

}  // namespace

void register_workspace_model_commands(Router& router) {
  router.add<ModelsWorkspaceModelsReq>("models_workspace_models", blocking<workspace_models>);
}

}  // namespace quib::app_client::app_commands
