// Storing a whole set of workspace content (an import, a directory sync, the example workspace)
// inside the caller's write transaction, one journalled upsert per record.
#pragma once

#include <expected>
#include <vector>

#include "quib/models/batch_upsert.hpp"
#include "quib/models/client_db.hpp"

namespace quib::models {

// Stores the six lists through each kind's own journalled upsert (environments through
// upsert_environment), kinds in this order: workspaces, HTTP, gRPC and WebSocket requests,
// folders, environments. Workspaces first satisfy the one reference the store enforces; a
// folder or parent is plain text and may come later. Ids and references are stored as given.
// After each non-empty kind an info line "Upserted {n} {table}" (the HTTP one reads "Upserted
// Imported {n} http_requests"). The first failure is returned at once; what came before it
// goes with the caller's rollback.
[[nodiscard]] std::expected<BatchUpsertResult, ModelError> batch_upsert(
    ClientDb& db, std::vector<Workspace> workspaces, std::vector<Environment> environments,
    std::vector<Folder> folders, std::vector<HttpRequest> http_requests,
    std::vector<GrpcRequest> grpc_requests, std::vector<WebsocketRequest> websocket_requests,
    const UpdateSource& source);

}  // namespace quib::models
