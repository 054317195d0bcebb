// Copies of environments, requests and whole folders, each a new record under a name free among
// its siblings. A failure leaves the partial copy to the transaction's rollback, so a folder is
// copied whole or not at all.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quib/models/client_db.hpp"

namespace quib::models {

// A name that no entry of `taken` equals byte for byte: `name`, then its successors (" Copy",
// " Copy 2", " Copy 3", ...). After 100 taken candidates the next one is given unchecked.
[[nodiscard]] std::string unique_duplicate_name(std::string_view name,
                                                std::span<const std::string> taken);

// Copies under a fresh id and a name free among the siblings (unique_duplicate_name). A request
// or folder copy sorts 0.001 after its original; the contents of a copied folder keep their
// names and priorities. Folders whose `folder_id`s form a cycle are refused with the Database
// error "Folders form a cycle: ...", and the transaction's rollback takes the partial copy.
[[nodiscard]] std::expected<Environment, ModelError> duplicate_environment(
    ClientDb& db, const Environment& environment, const UpdateSource& source);
[[nodiscard]] std::expected<HttpRequest, ModelError> duplicate_http_request(
    ClientDb& db, const HttpRequest& request, const UpdateSource& source);
[[nodiscard]] std::expected<GrpcRequest, ModelError> duplicate_grpc_request(
    ClientDb& db, const GrpcRequest& request, const UpdateSource& source);
[[nodiscard]] std::expected<WebsocketRequest, ModelError> duplicate_websocket_request(
    ClientDb& db, const WebsocketRequest& request, const UpdateSource& source);
[[nodiscard]] std::expected<Folder, ModelError> duplicate_folder(ClientDb& db,
                                                                 const Folder& folder,
                                                                 const UpdateSource& source);
// The copy of the record of `model_type` ("folder", "environment", "grpc_request",
// "http_request", "websocket_request"; exact text) with id `model_id`; gives the copy's id.
// Another type is GenericError "Cannot duplicate model type {}".
[[nodiscard]] std::expected<std::string, ModelError> duplicate_model(
    ClientDb& db, std::string_view model_type, std::string_view model_id,
    const UpdateSource& source);

}  // namespace quib::models
