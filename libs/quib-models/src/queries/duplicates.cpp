// Copies of environments, requests and whole folders, each a new record under a name free among
// its siblings. Every copy is a journalled upsert; a failure leaves the partial copy to the
// transaction's rollback, so a folder is copied whole or not at all.
#include "quib/models/queries/duplicates.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "columns.hpp"
#include "folder_children.hpp"

namespace quib::models {
namespace {

// Added to the original's sort_priority: 2 becomes 2.001. Two copies of one original get the same
// value, while a copy of the copy gets 2.002.
constexpr double kCopySortStep = 0.001;

// Top level is none or empty alike.
bool same_folder(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // A missing id is read as "", so none and "" match each other and both differ from a real folder
  // id.
  return a.value_or("") == b.value_or("");
}

// The names of the workspace's records of kind T in the folder `folder_id`.
template <class T>
std::expected<std::vector<std::string>, ModelError> sibling_names(
    ClientDb& db, std::string_view workspace_id, const std::optional<std::string>& folder_id) {
  // Selects by workspace only and compares folders in memory, since same_folder must treat none
  // and "" as one place. The original is among the results when the copy stays in its folder,
  // which is why its own name counts as taken.
  auto records = db.db().find_many<T>(kWorkspaceId, workspace_id);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<std::string> names;
  for (T& record : *records) {
    if (same_folder(record.folder_id, folder_id)) names.push_back(std::move(record.name));
  }
  return names;
}

// Copies one request beside its original. With "Login" and "Login Copy" already in the folder, the
// search tries both and settles on "Login Copy 2".
template <class T>
std::expected<T, ModelError> duplicate_request(ClientDb& db, const T& request,
                                               const UpdateSource& source) {
  T copy = request;
  copy.id.clear();
  copy.sort_priority += kCopySortStep;
  auto taken = sibling_names<T>(db, copy.workspace_id, copy.folder_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  copy.name = unique_duplicate_name(request.name, *taken);
  // The copy's id was cleared above, so the original's id is passed separately to keep the link
  // between the two.
  return db.upsert_copy(copy, request.id, source);
}

// Each request of kind T in `from` stored again in `into`, keeping its name and priority.
template <class T>
std::expected<void, ModelError> copy_requests(ClientDb& db,
                                              std::expected<std::vector<T>, ModelError> requests,
                                              const std::string& into, const UpdateSource& source) {
  if (!requests) return std::unexpected(std::move(requests.error()));
  for (T& request : *requests) {
    // The list is this function's own, so its records are edited in place; the cleared id makes
    // each one a new record and leaves the stored original untouched.
    request.id.clear();
    request.folder_id = into;
    if (auto stored = db.upsert(request, source); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  return {};
}

// The state shared by one recursive folder copy. It holds references to db and source, so it must
// not outlive the call that builds it. A folder's id has to be on `path` before run is called for
// it.
struct FolderCopy {
  ClientDb& db;
  const UpdateSource& source;
  std::vector<std::string> path;  // the originals being copied, outermost first
  std::vector<std::string> made;  // the ids of the copies stored so far

  std::expected<void, ModelError> enter(const std::string& id) {
    // Only the part of the path from the repeated folder on is reported: with A, B, C on the path,
    // entering B gives "Folders form a cycle: B -> C -> B".
    if (const auto seen = std::ranges::find(path, id); seen != path.end()) {
      std::string cycle;
      for (auto step = seen; step != path.end(); ++step) cycle += *step + " -> ";
      return std::unexpected(ModelError::database("Folders form a cycle: " + cycle + id));
    }
    path.push_back(id);
    return {};
  }

  // Stores the folder's copy first, because everything inside needs the new id as its parent, then
  // the requests, the environments and the subfolders. `parent` is the original's own parent for
  // the outermost folder and the new copy's id for nested ones.
  std::expected<Folder, ModelError> run(const Folder& folder,
                                        const std::optional<std::string>& parent) {
    Folder copy = folder;
    copy.id.clear();
    copy.folder_id = parent;
    copy.sort_priority += kCopySortStep;
    // Looks at the folder the copy goes into, not the original's. A nested folder therefore
    // usually keeps its name; of two subfolders both named "Auth", the second becomes "Auth Copy".
    auto taken = sibling_names<Folder>(db, copy.workspace_id, copy.folder_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    copy.name = unique_duplicate_name(folder.name, *taken);
    auto stored = db.upsert_copy(copy, folder.id, source);
    if (!stored) return stored;
    // Recorded before any children are listed. If A holds B and B holds A, the copy of A is itself
    // stored in B, and listing B's children would return it.
    made.push_back(stored->id);

    if (auto r = copy_requests(db, folder_children<HttpRequest>(db, folder),
                               stored->id, source); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = copy_requests(db, folder_children<WebsocketRequest>(db, folder),
                               stored->id, source); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r =
            copy_requests(db, folder_children<GrpcRequest>(db, folder), stored->id, source);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Environments go through upsert_environment, which reads the parent folder and names a
    // folder's environment after it: in a copy called "Auth Copy" it becomes "Auth Copy
    // Environment". The new folder must already be stored for that.
    auto environments = folder_children<Environment>(db, folder);
    if (!environments) return std::unexpected(std::move(environments.error()));
    for (Environment& environment : *environments) {
      environment.id.clear();
      environment.parent_id = stored->id;
      if (auto r = upsert_environment(db, environment, source); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    auto children = folder_children<Folder>(db, folder);
    if (!children) return std::unexpected(std::move(children.error()));
    for (const Folder& child : *children) {
      // Only a cycle can put one of this copy's own folders below the original.
      if (std::ranges::find(made, child.id) != made.end()) continue;
      if (auto entered = enter(child.id); !entered) {
        return std::unexpected(std::move(entered.error()));
      }
      if (auto r = run(child, stored->id); !r) return r;
      // Takes the child off again, so `path` holds only the ancestors of the folder being copied
      // and siblings are not mistaken for a cycle. An error returns without this step, which ends
      // the whole copy anyway.
      path.pop_back();
    }
    return stored;
  }
};

// Finds the record by id, hands it to `duplicate` and reduces the result to the new record's id,
// so that all kinds share one return type. A failed lookup is returned before `duplicate` runs.
template <class T, class Duplicate>
std::expected<std::string, ModelError> load_and_copy(ClientDb& db, std::string_view id,
                                                     Duplicate&& duplicate) {
  auto record = db.db().find_one<T>(RecordKind::id_column, id);
  if (!record) return std::unexpected(std::move(record.error()));
  return id_of(duplicate(*record));
}

}  // namespace

std::expected<Environment, ModelError> duplicate_environment(ClientDb& db,
                                                             const Environment& environment,
                                                             const UpdateSource& source) {
  Environment copy = environment;
  copy.id.clear();
  // Among every environment of the workspace, whatever its parent.
  auto all = list_environments(db, copy.workspace_id);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::string> taken;
  for (Environment& other : *all) taken.push_back(std::move(other.name));
  copy.name = unique_duplicate_name(environment.name, taken);
  // Passing the original's id makes upsert_environment store the copy before it drops the folder's
  // other environments. For a folder's environment the name chosen above gives way to the folder's
  // when that folder is found in the same workspace.
  return upsert_environment(db, copy, source, environment.id);
}

std::expected<HttpRequest, ModelError> duplicate_http_request(ClientDb& db,
                                                              const HttpRequest& request,
                                                              const UpdateSource& source) {
  return duplicate_request(db, request, source);
}

std::expected<GrpcRequest, ModelError> duplicate_grpc_request(ClientDb& db,
                                                              const GrpcRequest& request,
                                                              const UpdateSource& source) {
  return duplicate_request(db, request, source);
}

std::expected<WebsocketRequest, ModelError> duplicate_websocket_request(
    ClientDb& db, const WebsocketRequest& request, const UpdateSource& source) {
  return duplicate_request(db, request, source);
}

// The path starts with the folder itself, so a descendant that leads back to it is reported as a
// cycle. Passing the folder's own parent places the copy beside the original.
std::expected<Folder, ModelError> duplicate_folder(ClientDb& db, const Folder& folder,
                                                   const UpdateSource& source) {
  FolderCopy copy{db, source, {folder.id}, {}};
  return copy.run(folder, folder.folder_id);
}

// Matches the type name exactly, case included, and returns the id of the new record, for a folder
// that of the outermost copy. Each branch calls the typed function above, so the naming rules are
// the same by either route.
std::expected<std::string, ModelError> duplicate_model(ClientDb& db, std::string_view model_type,
                                                       std::string_view model_id,
                                                       const UpdateSource& source) {
  if (model_type == "folder") {
    return load_and_copy<Folder>(db, model_id,
                                 [&](const Folder& r) { return duplicate_folder(db, r, source); });
  }
  if (model_type == "environment") {
    return load_and_copy<Environment>(
        db, model_id, [&](const Environment& r) { return duplicate_environment(db, r, source); });
  }
  if (model_type == "grpc_request") {
    return load_and_copy<GrpcRequest>(
        db, model_id, [&](const GrpcRequest& r) { return duplicate_grpc_request(db, r, source); });
  }
  if (model_type == "http_request") {
    return load_and_copy<HttpRequest>(
        db, model_id, [&](const HttpRequest& r) { return duplicate_http_request(db, r, source); });
  }
  if (model_type == "websocket_request") {
    return load_and_copy<WebsocketRequest>(db, model_id, [&](const WebsocketRequest& r) {
      return duplicate_websocket_request(db, r, source);
    });
  }
  // Reached by any other name, before the database is touched: "workspace" gives "Cannot duplicate
  // model type workspace".
  return std::unexpected(
      ModelError::generic_error("Cannot duplicate model type " + std::string(model_type)));
}

}  // namespace quib::models
