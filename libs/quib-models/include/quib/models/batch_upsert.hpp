// Six lists of workspace content: what a batch upsert stored, the resources of an import plan,
// and the resources of an export document (the same record under its export name).
#pragma once

#include <vector>

#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/websocket.hpp"
#include "quib/models/workspace.hpp"

namespace quib::models {

// A missing key reads as an empty list, and a record's missing fields as its defaults.
struct BatchUpsertResult {
  std::vector<Workspace> workspaces;
  std::vector<Environment> environments;
  std::vector<Folder> folders;
  std::vector<HttpRequest> http_requests;
  std::vector<GrpcRequest> grpc_requests;
  std::vector<WebsocketRequest> websocket_requests;
  bool operator==(const BatchUpsertResult&) const = default;
};
const codec::RecordSchema<BatchUpsertResult>& record_schema(const BatchUpsertResult*);

using WorkspaceExportResources = BatchUpsertResult;

}  // namespace quib::models
