// The export's collection: one find and five lists per workspace, in one read transaction.
#include "quib/models/queries/workspace_export.hpp"

#include <set>

#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::models {
namespace {

// Takes the listing result by value, so its elements can be moved into the document. On an error
// the target is left untouched.
template <class T>
[[nodiscard]] std::expected<void, ModelError> append_all(std::expected<std::vector<T>, ModelError> listed,
                                                         std::vector<T>& to) {
  if (!listed) return std::unexpected(std::move(listed.error()));
  to.insert(to.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  return {};
}

}  // namespace

// Opens no transaction itself: a caller that needs the lists to agree with each other must hold
// one around the call, as export_data does.
std::expected<WorkspaceExport, ModelError> collect_workspace_export(ClientDbReader& db, std::string_view version,
                                                                    const std::vector<std::string>& workspace_ids,
                                                                    bool include_private) {
  WorkspaceExport document;
  document.quib_version = std::string(version);
  document.timestamp = now_utc();
  WorkspaceExportResources& resources = document.resources;
  // The views point into the strings of workspace_ids, which outlive the set.
  std::set<std::string_view> seen;
  for (const std::string& id : workspace_ids) {
    // A repeated id is exported once, at its first position: {a, b, a} gives a, then b.
    if (!seen.insert(id).second) continue;
    auto workspace = get_workspace(db, id);
    // One workspace that cannot be read fails the whole export; no partial document is returned.
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    resources.workspaces.push_back(std::move(*workspace));
    auto environments = list_environments(db, id);
    if (!environments) return std::unexpected(std::move(environments.error()));
    for (Environment& environment : *environments) {
      // Private environments are left out without any notice in the document unless
      // include_private is set.
      if (include_private || environment.is_public) resources.environments.push_back(std::move(environment));
    }
    if (auto done = append_all(list_folders(db, id), resources.folders); !done) return std::unexpected(done.error());
    if (auto done = append_all(list_http_requests(db, id), resources.http_requests); !done) {
      return std::unexpected(done.error());
    }
    if (auto done = append_all(list_grpc_requests(db, id), resources.grpc_requests); !done) {
      return std::unexpected(done.error());
    }
    if (auto done = append_all(list_websocket_requests(db, id), resources.websocket_requests); !done) {
      return std::unexpected(done.error());
    }
  }
  return document;
}

std::expected<std::string, ModelError> export_data(QueryManager& query_manager, std::string_view version,
                                                   const std::vector<std::string>& workspace_ids,
                                                   bool include_private) {
  auto db = query_manager.connect();
  if (!db) return std::unexpected(std::move(db.error()));
  // One snapshot for every list: without it a write committed between two lists could leave a
  // request whose folder is missing from the document.
  auto snapshot = database::Transaction::begin(db->connection(), database::TransactionBehavior::Deferred);
  // The transaction object has to stay alive until the collection is done, so it is a named local
  // even though nothing else uses it. Being declared after db, it is destroyed before the
  // connection it runs on. It is not committed, as the export only reads.
  if (!snapshot) return std::unexpected(model_error(std::move(snapshot.error())));
  auto document = collect_workspace_export(*db, version, workspace_ids, include_private);
  if (!document) return std::unexpected(std::move(document.error()));
  return write_workspace_export(*document);
}

}  // namespace quib::models
