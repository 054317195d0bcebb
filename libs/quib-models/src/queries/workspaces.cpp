// Deleting a workspace with everything in it. The rows go by one bulk DELETE per table, which
// neither journals nor announces them: of a deleted workspace the windows hear of the workspace
// alone. Its responses' stored bodies are removed after the commit.
#include "quib/models/queries/deletes.hpp"

#include <utility>

#include "quib/models/blob_store.hpp"
#include "quib/models/init.hpp"
#include "quib/models/log.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "stored_bodies.hpp"
#include "columns.hpp"

namespace quib::models {
namespace {


spdlog::logger& workspaces_log() { return query_log("workspaces"); }

// The order of the template arguments is the order of the deletes, so a new table must be placed
// before any table its rows refer to.
template <class... T>
std::expected<void, ModelError> delete_workspace_rows(DbWriteContext& db,
                                                      std::string_view workspace_id) {
  // Starts as success and is overwritten at each step; as the fold stops at a failure, the value
  // left is that step's error.
  std::expected<void, ModelError> result;
  // Children before parents; the fold stops at the first failure.
  (void)((result = [&]() -> std::expected<void, ModelError> {
            auto removed = db.delete_where<T>(kWorkspaceId, workspace_id);
            if (!removed) return std::unexpected(std::move(removed.error()));
            return {};
          }()) && ...);
  return result;
}

}  // namespace

std::expected<Workspace, ModelError> delete_workspace(ClientDb& db, const Workspace& workspace,
                                                      const UpdateSource& source,
                                                      BlobManager& blobs,
                                                      const std::filesystem::path& responses_dir) {
  // Read before the rows are deleted: the ids and body paths are needed after the commit, when the
  // tables can no longer supply them.
  auto responses = db.db().find_many<HttpResponse>(kWorkspaceId, workspace.id);
  if (!responses) return std::unexpected(std::move(responses.error()));

  auto removed =
      delete_workspace_rows<HttpResponseEvent, HttpResponse, HttpRequest, GrpcEvent, GrpcConnection,
                            GrpcRequest, WebsocketEvent, WebsocketConnection, WebsocketRequest,
                            GraphQlIntrospection, Folder, Environment, CookieJar>(db.db(),
                                                                                  workspace.id);
  if (!removed) return std::unexpected(std::move(removed.error()));

  // Import source resources are removed by import source id, not workspace id, so the sources must
  // be read and their resources deleted while the ImportSource rows still exist.
  auto import_sources = db.db().find_many<ImportSource>(kWorkspaceId, workspace.id);
  if (!import_sources) return std::unexpected(std::move(import_sources.error()));
  for (const ImportSource& import_source : *import_sources) {
    if (auto done = delete_import_source_resources(db, import_source.id); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  removed = delete_workspace_rows<ImportSource, SyncState, WorkspaceMeta>(db.db(), workspace.id);
  if (!removed) return std::unexpected(std::move(removed.error()));

  // The workspace's own row goes last, after the rows that carry its id.
  auto deleted = delete_workspace_row(db, workspace, source);
  if (!deleted) return deleted;

  // Removed files cannot be rolled back, so they wait until the rows are gone for good. The
  // callback holds its own copy of the directory and owns the responses, but keeps only a
  // reference to blobs, which must still be alive when it runs. Failures are logged, as the
  // deletion can no longer be reported as failed.
  db.after_commit([&blobs, responses_dir, responses = std::move(*responses)] {
    for (const HttpResponse& response : responses) {
      if (response.body_path && !response.body_path->empty()) {
        auto file = stored_bodies::remove_body_file(responses_dir, *response.body_path,
                                                    workspaces_log());
        if (!file) {
          workspaces_log().warn("Failed to delete response body file {}: {}",
                                *response.body_path, file.error());
        }
      }
      // Runs for responses without a body file too. Each response has its own blob transaction, so
      // a failure does not stop the cleanup of the next.
      auto chunks = blobs.with_tx([&](BlobWriteContext& blob) {
        return blob.delete_response_chunks(response.id);
      });
      if (!chunks) {
        workspaces_log().warn("Failed to delete blobs for response {}: {}", response.id,
                              chunks.error().message());
      }
    }
  });
  return deleted;
}

}  // namespace quib::models
