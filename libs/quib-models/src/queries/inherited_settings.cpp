// What a request inherits from its folders and workspace: authentication, headers and the seven
// request settings, each walk reading one parent per level up to the workspace. Also the listing
// of every HTTP request under a folder, which walks the other way.
#include "quib/models/queries/inherited_settings.hpp"

#include <algorithm>
#include <iterator>
#include <ranges>
#include <set>
#include <utility>

#include "folder_ancestors.hpp"
#include "folder_children.hpp"
#include "quib/models/default_headers.hpp"

namespace quib::models {
namespace {

// The folders above a record, nearest first, and the workspace above the top one.
struct Ancestry {
  std::vector<Folder> folders;
  // Read last, by the workspace id of the topmost folder, or by the record's own when it is in no
  // folder.
  Workspace workspace;
};

// `start` is the folder whose parents these are, when the walk starts at a folder.
template <class Record>
std::expected<Ancestry, ModelError> load_ancestry(DbContext& db, const Record& record,
                                                  std::optional<std::string_view> start) {
  // A request passes no start. A folder passes its own id, since the loop begins at its parent and
  // would not otherwise name the folder the walk came from.
  FolderAncestors ancestors(db, record.workspace_id);
  if (start) ancestors.start_at(*start);
  Ancestry ancestry;
  // A folder's own workspace id counts only at the top of the chain.
  std::string_view workspace_id = record.workspace_id;
  std::optional<std::string> next = record.folder_id;
  while (next) {
    auto folder = ancestors.load(*next);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Copied before the folder is moved into the list; the moved-from folder must not be read
    // afterwards.
    next = folder->folder_id;
    ancestry.folders.push_back(std::move(*folder));
    // The view has to point into the list, and be taken again after each push: growing the vector
    // moves its folders, which can leave a view of an earlier one dangling.
    workspace_id = ancestry.folders.back().workspace_id;
  }
  // For a request in folder A, itself in folder B, this is the workspace B names, whatever A or
  // the request say. No push follows the last assignment, so the view is still valid here.
  auto workspace = db.find_one<Workspace>(RecordKind::id_column, workspace_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  ancestry.workspace = std::move(*workspace);
  return ancestry;
}

// The id goes along so that the caller can tell which record the authentication came from.
template <class Record>
ResolvedAuth own_auth(const Record& record) {
  return {record.authentication_type, record.authentication, record.id};
}

// The first record upwards with a type wins, so parents above it are never read.
template <class Record>
std::expected<ResolvedAuth, ModelError> resolve_auth(DbContext& db, const Record& record,
                                                     std::optional<std::string_view> start) {
  // A record with its own type is answered without a single read. Only the type decides:
  // authentication values without a type do not stop the walk.
  if (record.authentication_type) return own_auth(record);
  FolderAncestors ancestors(db, record.workspace_id);
  if (start) ancestors.start_at(*start);
  // An owned string, unlike the view in load_ancestry: each folder here is gone at the end of its
  // turn, so its ids are moved out of it first.
  std::string workspace_id = record.workspace_id;
  std::optional<std::string> next = record.folder_id;
  while (next) {
    auto folder = ancestors.load(*next);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (folder->authentication_type) return own_auth(*folder);
    workspace_id = std::move(folder->workspace_id);
    next = std::move(folder->folder_id);
  }
  auto workspace = db.find_one<Workspace>(RecordKind::id_column, workspace_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The workspace answers even when it has no type either. An empty type in the result therefore
  // means that nothing in the chain set one, and the id is then the workspace's.
  return own_auth(*workspace);
}

// Merges from the outside in. For a request in folder A, itself in folder B, the order is
// defaults, workspace, B, A, request. `own` is passed separately because the record types do not
// keep these headers under one field name.
template <class Record>
std::expected<std::vector<HttpRequestHeader>, ModelError> resolve_headers(
    DbContext& db, const Record& record, const std::vector<HttpRequestHeader>& own,
    std::optional<std::string_view> start) {
  auto ancestry = load_ancestry(db, record, start);
  if (!ancestry) return std::unexpected(std::move(ancestry.error()));
  auto headers = merge_inherited_headers(default_workspace_headers(),
                                         std::move(ancestry->workspace.headers));
  // The list is nearest first, so it is reversed to let the nearest folder be merged after those
  // above it.
  for (Folder& folder : std::views::reverse(ancestry->folders)) {
    headers = merge_inherited_headers(std::move(headers), std::move(folder.headers));
  }
  return merge_inherited_headers(std::move(headers), own);
}

// Uses the same outside-in order as the headers: the workspace gives the starting values, then
// each folder is applied from the top one down, and the record comes last. Reordering these steps
// would change which level has the final say.
template <class Record>
std::expected<ResolvedRequestSettings, ModelError> resolve_settings(
    DbContext& db, const Record& record, std::optional<std::string_view> start) {
  auto ancestry = load_ancestry(db, record, start);
  if (!ancestry) return std::unexpected(std::move(ancestry.error()));
  ResolvedRequestSettings settings = resolve_from_workspace(ancestry->workspace);
  for (const Folder& folder : std::views::reverse(ancestry->folders)) {
    apply_folder(settings, folder);
  }
  // When the record is itself a folder, it is applied here and not in the loop, which covers only
  // its ancestors. The record type is named outright, so that the source is made from that very
  // alternative of AnyModel.
  apply_inherited(settings, record, setting_source(AnyModel(std::in_place_type<Record>, record)));
  return settings;
}

// Works depth first and appends a folder's own requests after those of its subfolders: with G
// inside F, G's requests come before F's. `seen` is shared by the whole recursion and must already
// hold the starting folder. A failure can leave `out` partly filled, so the caller must discard
// it.
std::expected<void, ModelError> collect_requests_in_folder(ClientDbReader& db,
                                                           std::string_view workspace_id,
                                                           std::string_view folder_id,
                                                           std::set<std::string, std::less<>>& seen,
                                                           std::vector<HttpRequest>& out) {
  auto subfolders = folder_children<Folder>(db, workspace_id, folder_id);
  if (!subfolders) return std::unexpected(std::move(subfolders.error()));
  for (const Folder& subfolder : *subfolders) {
    // A folder met again (a cycle, or its own parent) is already being listed.
    if (!seen.insert(subfolder.id).second) continue;
    // The id is passed as a view into `subfolders`, which this call keeps alive until the
    // recursion returns.
    if (auto done = collect_requests_in_folder(db, workspace_id, subfolder.id, seen, out); !done) return done;
  }
  auto requests = folder_children<HttpRequest>(db, workspace_id, folder_id);
  if (!requests) return std::unexpected(std::move(requests.error()));
  std::ranges::move(*requests, std::back_inserter(out));
  return {};
}

}  // namespace

std::expected<ResolvedAuth, ModelError> resolve_auth_for_http_request(ClientDbReader& db,
                                                                      const HttpRequest& request) {
  return resolve_auth(db.db(), request, std::nullopt);
}

std::expected<ResolvedAuth, ModelError> resolve_auth_for_grpc_request(ClientDbReader& db,
                                                                      const GrpcRequest& request) {
  return resolve_auth(db.db(), request, std::nullopt);
}

std::expected<ResolvedAuth, ModelError> resolve_auth_for_websocket_request(
    ClientDbReader& db, const WebsocketRequest& request) {
  return resolve_auth(db.db(), request, std::nullopt);
}

// The folder's own authentication comes before that of its parents. Its id is also the start of
// the walk, which then goes on from its folder_id.
std::expected<ResolvedAuth, ModelError> resolve_auth_for_folder(ClientDbReader& db,
                                                                const Folder& folder) {
  return resolve_auth(db.db(), folder, folder.id);
}

std::expected<std::vector<HttpRequestHeader>, ModelError> resolve_headers_for_http_request(
    ClientDbReader& db, const HttpRequest& request) {
  return resolve_headers(db.db(), request, request.headers, std::nullopt);
}

// A gRPC request keeps its headers in `metadata`; they are merged over the same inherited headers
// as those of the other requests.
std::expected<std::vector<HttpRequestHeader>, ModelError> resolve_headers_for_grpc_request(
    ClientDbReader& db, const GrpcRequest& request) {
  return resolve_headers(db.db(), request, request.metadata, std::nullopt);
}

std::expected<std::vector<HttpRequestHeader>, ModelError> resolve_headers_for_websocket_request(
    ClientDbReader& db, const WebsocketRequest& request) {
  return resolve_headers(db.db(), request, request.headers, std::nullopt);
}

// The folder's own headers are merged last, in the place a request's would take, so the result is
// what the folder hands down.
std::expected<std::vector<HttpRequestHeader>, ModelError> resolve_headers_for_folder(
    ClientDbReader& db, const Folder& folder) {
  return resolve_headers(db.db(), folder, folder.headers, folder.id);
}

std::expected<ResolvedRequestSettings, ModelError> resolve_settings_for_http_request(
    ClientDbReader& db, const HttpRequest& request) {
  return resolve_settings(db.db(), request, std::nullopt);
}

std::expected<ResolvedRequestSettings, ModelError> resolve_settings_for_grpc_request(
    ClientDbReader& db, const GrpcRequest& request) {
  return resolve_settings(db.db(), request, std::nullopt);
}

std::expected<ResolvedRequestSettings, ModelError> resolve_settings_for_websocket_request(
    ClientDbReader& db, const WebsocketRequest& request) {
  return resolve_settings(db.db(), request, std::nullopt);
}

std::expected<ResolvedRequestSettings, ModelError> resolve_settings_for_folder(
    ClientDbReader& db, const Folder& folder) {
  return resolve_settings(db.db(), folder, folder.id);
}

// Covers nested folders at every depth, not just direct children. An unknown id gives an empty
// list, while a failed read is an error.
std::expected<std::vector<HttpRequest>, ModelError> list_http_requests_in_folder(
    ClientDbReader& db, std::string_view folder_id) {
  std::vector<HttpRequest> requests;
  // Only what the folder's own workspace stored under it; a folder not stored holds nothing.
  auto folder = db.db().find_optional<Folder>(RecordKind::id_column, folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return requests;
  // Seeding with the starting folder stops a cycle from listing it twice. If F holds G and G holds
  // F, G is added under F, F is then skipped under G, and each one's requests are appended once.
  std::set<std::string, std::less<>> seen{std::string(folder_id)};
  if (auto done = collect_requests_in_folder(db, (*folder)->workspace_id, folder_id, seen, requests); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return requests;
}

}  // namespace quib::models
