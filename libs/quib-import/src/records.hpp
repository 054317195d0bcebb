// What the import's sources need to know of each record kind: its resource type, its display
// name, its parent folder and its JSON value. Private to the library.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "quib/codec/codec.hpp"
#include "quib/import/plan.hpp"
#include "quib/models/resolved_settings.hpp"

namespace quib::import::detail {

template <class R>
constexpr ImportResourceType kind_of() {
  if constexpr (std::is_same_v<R, models::Environment>) return ImportResourceType::Environment;
  else if constexpr (std::is_same_v<R, models::Folder>) return ImportResourceType::Folder;
  else if constexpr (std::is_same_v<R, models::GrpcRequest>) return ImportResourceType::GrpcRequest;
  else if constexpr (std::is_same_v<R, models::HttpRequest>) return ImportResourceType::HttpRequest;
  else if constexpr (std::is_same_v<R, models::WebsocketRequest>) return ImportResourceType::WebsocketRequest;
  else return ImportResourceType::Workspace;
}

// model_display_name of the record, without making an AnyModel of it.
inline std::string display_name(const models::HttpRequest& r) {
  return models::request_display_name(r.name, r.url, "HTTP Request");
}
inline std::string display_name(const models::GrpcRequest& r) {
  return models::request_display_name(r.name, r.url, "gRPC Request");
}
inline std::string display_name(const models::WebsocketRequest& r) {
  return models::request_display_name(r.name, r.url, "WebSocket Request");
}
template <class R>
std::string display_name(const R& r) {
  return r.name;
}

// The folder a folder, a request or a folder environment sits in.
template <class R>
std::optional<std::string> parent_of(const R& r) {
  if constexpr (std::is_same_v<R, models::Environment>) return r.parent_id;
  else if constexpr (std::is_same_v<R, models::Workspace>) return std::nullopt;
  else return r.folder_id;
}

template <class R>
codec::Json json_value(const R& record) {
  return codec::to_json_value(record);
}

// Calls `visit(list)` for the five lists below the workspaces, environments first (the order
// of the commit's bookkeeping).
template <class Resources, class Visit>
void for_each_content_list(Resources& resources, Visit&& visit) {
  visit(resources.environments);
  visit(resources.folders);
  visit(resources.http_requests);
  visit(resources.grpc_requests);
  visit(resources.websocket_requests);
}

}  // namespace quib::import::detail
