// The cascading deletes of requests and folders: everything a container holds goes first, each
// row through the journalled delete, so every removed child leaves its own journal row with the
// caller's source. The workspace cascade, which works by bulk deletes, is in workspaces.cpp.
#include "quib/models/queries/deletes.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"
#include "folder_children.hpp"

namespace quib::models {
namespace {

// Deletes each record through `remove`, in list order, stopping at the first failure.
template <class T, class Remove>
std::expected<void, ModelError> delete_each(std::expected<std::vector<T>, ModelError> records,
                                            Remove&& remove) {
  // The lookup arrives still wrapped, so callers can pass a query's result straight in; a failed
  // lookup is returned before anything is deleted, and an empty list counts as success.
  if (!records) return std::unexpected(std::move(records.error()));
  for (const T& record : *records) {
    if (auto removed = remove(record); !removed) return std::unexpected(std::move(removed.error()));
  }
  return {};
}

// Drops the deleted record and keeps only success or failure. The child-folder lambda below needs
// this, because both of its returns must have the one type std::expected<void, ModelError>.
template <class T>
std::expected<void, ModelError> done(std::expected<T, ModelError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// `entered` holds the folders whose deletion has begun: `folder_id`s from imports or sync can
// loop back to one of them, and entering it again would never end.
std::expected<Folder, ModelError> delete_folder_tree(ClientDb& db, const Folder& folder,
                                                     const UpdateSource& source,
                                                     std::vector<std::string>& entered) {
  // Goes through delete_http_request and not straight to delete_row, so each request's response
  // history is removed before its row.
  auto requests =
      delete_each(folder_children<HttpRequest>(db, folder),
                  [&](const HttpRequest& r) { return delete_http_request(db, r, source); });
  if (!requests) return std::unexpected(std::move(requests.error()));
  auto grpc = delete_each(folder_children<GrpcRequest>(db, folder),
                          [&](const GrpcRequest& r) { return delete_grpc_request(db, r, source); });
  if (!grpc) return std::unexpected(std::move(grpc.error()));
  auto websocket = delete_each(
      folder_children<WebsocketRequest>(db, folder),
      [&](const WebsocketRequest& r) { return delete_websocket_request(db, r, source); });
  if (!websocket) return std::unexpected(std::move(websocket.error()));
  // delete_environment also checks after each row that the workspace still has a base environment
  // and creates one if it is missing, so this step can add a row as well as remove some.
  auto environments =
      delete_each(folder_children<Environment>(db, folder),
                  [&](const Environment& e) { return delete_environment(db, e, source); });
  if (!environments) return std::unexpected(std::move(environments.error()));
  auto children = delete_each(folder_children<Folder>(db, folder), [&](const Folder& child) {
    // Skipping counts as success, since the call that entered the folder deletes its row. With A
    // holding B and B naming A as its child, A enters B, B skips A and deletes its own row, then A
    // deletes its row.
    if (std::ranges::find(entered, child.id) != entered.end()) {
      return std::expected<void, ModelError>();
    }
    // Recorded before the recursion so that descendants can see it, and not removed afterwards: a
    // folder is entered at most once in the whole cascade, not just once per branch.
    entered.push_back(child.id);
    return done(delete_folder_tree(db, child, source, entered));
  });
  if (!children) return std::unexpected(std::move(children.error()));
  // Reached only when every step above succeeded. On a failure the folder's row stays, but the
  // rows already deleted are not restored here; undoing them is up to the caller's transaction.
  return delete_folder_row(db, folder, source);
}

}  // namespace

// Removes the responses first, found by the request's id, then the row. If the history cannot be
// removed, the request is kept and the error returned.
std::expected<HttpRequest, ModelError> delete_http_request(ClientDb& db, const HttpRequest& request,
                                                           const UpdateSource& source) {
  if (auto history = delete_http_responses_of_request(db, request.id, source); !history) {
    return std::unexpected(std::move(history.error()));
  }
  return db.delete_row(request, source);
}

// The same order as for HTTP requests, with the stored connections as the history.
std::expected<GrpcRequest, ModelError> delete_grpc_request(ClientDb& db, const GrpcRequest& request,
                                                           const UpdateSource& source) {
  if (auto history = delete_grpc_connections_of_request(db, request.id, source); !history) {
    return std::unexpected(std::move(history.error()));
  }
  return db.delete_row(request, source);
}

std::expected<WebsocketRequest, ModelError> delete_websocket_request(
    ClientDb& db, const WebsocketRequest& request, const UpdateSource& source) {
  if (auto history = delete_websocket_connections_of_request(db, request.id, source); !history) {
    return std::unexpected(std::move(history.error()));
  }
  return db.delete_row(request, source);
}

// Seeds the list with the starting folder's own id, so a loop leading back to it is skipped like
// any other.
std::expected<Folder, ModelError> delete_folder(ClientDb& db, const Folder& folder,
                                                const UpdateSource& source) {
  std::vector<std::string> entered{folder.id};
  return delete_folder_tree(db, folder, source, entered);
}

// Loads the record first because the delete takes a whole record, not an id. A failed lookup is
// returned as it is, with nothing deleted.
std::expected<HttpRequest, ModelError> delete_http_request_by_id(ClientDb& db, std::string_view id,
                                                                 const UpdateSource& source) {
  auto request = get_http_request(db, id);
  if (!request) return request;
  return delete_http_request(db, *request, source);
}

std::expected<GrpcRequest, ModelError> delete_grpc_request_by_id(ClientDb& db, std::string_view id,
                                                                 const UpdateSource& source) {
  auto request = get_grpc_request(db, id);
  if (!request) return request;
  return delete_grpc_request(db, *request, source);
}

std::expected<WebsocketRequest, ModelError> delete_websocket_request_by_id(
    ClientDb& db, std::string_view id, const UpdateSource& source) {
  auto request = get_websocket_request(db, id);
  if (!request) return request;
  return delete_websocket_request(db, *request, source);
}

// Continues in delete_folder, not delete_folder_row, so that the contents go too.
std::expected<Folder, ModelError> delete_folder_by_id(ClientDb& db, std::string_view id,
                                                      const UpdateSource& source) {
  auto folder = get_folder(db, id);
  if (!folder) return folder;
  return delete_folder(db, *folder, source);
}

std::expected<Plugin, ModelError> delete_plugin_by_id(ClientDb& db, std::string_view id,
                                                      const UpdateSource& source) {
  auto plugin = get_plugin(db, id);
  if (!plugin) return plugin;
  return delete_plugin(db, *plugin, source);
}

}  // namespace quib::models
