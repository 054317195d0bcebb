// Storing a whole set of workspace content (an import, a directory sync, the example workspace)
// inside the caller's write transaction, one journalled upsert per record.
#include "quib/models/queries/batch.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "quib/models/log.hpp"
#include "quib/models/queries/environments.hpp"

namespace quib::models {
namespace {

// Stores `records` in order into `stored`, then logs "{verb} {count} {table}"; an empty list
// writes and logs nothing. Each record given is let go of once stored: the stored copy and its
// change payload are the two the transaction needs, and an import of tens of thousands of
// requests would otherwise hold a third until the end.
template <class T, class Store>
std::expected<void, ModelError> store_kind(std::vector<T>& records, std::vector<T>& stored,
                                           std::string_view verb, std::string_view table,
                                           Store&& store) {
  if (records.empty()) return {};
  stored.reserve(records.size());
  for (T& record : records) {
    auto written = store(std::as_const(record));
    if (!written) return std::unexpected(std::move(written.error()));
    stored.push_back(std::move(*written));
    record = T{};
  }
  std::vector<T>().swap(records);
  query_log("batch").info("{} {} {}", verb, stored.size(), table);
  return {};
}

}  // namespace

std::expected<BatchUpsertResult, ModelError> batch_upsert(
    ClientDb& db, std::vector<Workspace> workspaces, std::vector<Environment> environments,
    std::vector<Folder> folders, std::vector<HttpRequest> http_requests,
    std::vector<GrpcRequest> grpc_requests, std::vector<WebsocketRequest> websocket_requests,
    const UpdateSource& source) {
  BatchUpsertResult result;
  const auto plain = [&](const auto& record) { return db.upsert(record, source); };
  std::expected<void, ModelError> done =
      store_kind(workspaces, result.workspaces, "Upserted", "workspaces", plain);
  if (done) {
    done = store_kind(http_requests, result.http_requests, "Upserted Imported", "http_requests",
                      plain);
  }
  if (done) {
    done = store_kind(grpc_requests, result.grpc_requests, "Upserted", "grpc_requests", plain);
  }
  if (done) {
    done = store_kind(websocket_requests, result.websocket_requests, "Upserted",
                      "websocket_requests", plain);
  }
  if (done) done = store_kind(folders, result.folders, "Upserted", "folders", plain);
  if (done) {
    done = store_kind(environments, result.environments, "Upserted", "environments",
                      [&](const Environment& environment) {
                        return upsert_environment(db, environment, source);
                      });
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return result;
}

}  // namespace quib::models
