// What the gRPC commands share: the registered handle, the request with what it inherits, and
// the metadata its calls and reflection requests carry.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/init.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

// Registered by the set-up step with the compiler below the resource directory.
inline grpc::GrpcHandle& grpc_handle_state(const shell::App& app) { return app.state<grpc::GrpcHandle>(); }

// The request with the authentication and metadata it inherits from its folders and workspace,
// and the id of the record whose authentication applies.
struct InheritedGrpcRequest {
  models::GrpcRequest request;
  std::string auth_context_id;
};
[[nodiscard]] std::expected<InheritedGrpcRequest, models::ModelError> resolve_inherited_grpc_request(
    models::ClientDbReader& db, const models::GrpcRequest& request);

// The metadata of a rendered request: its enabled rows (a row with neither name nor value is
// skipped), then the headers its authentication scheme adds through GrpcAuthentication. Waits
// for the plugin runtime first, always. Plugin failures are PluginError with the authenticator's
// text; settings that are not JSON primitives are JsonError, before any plugin is asked.
boost::asio::awaitable<std::expected<grpc::MetadataMap, AppError>> authentication_metadata(
    shell::Window window, models::GrpcRequest rendered, std::string auth_context_id);

}  // namespace quib::app_client
