// Deleting send history: the responses of one HTTP request, the connections of one gRPC request,
// or every response and connection of a workspace. One transaction each, all or nothing; every
// deleted row is announced with the calling window as its source. The gRPC calls whose records
// went are cancelled: nothing would show what they do.
#include "command_body.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdDeleteAllGrpcConnectionsReq;
using commands::CmdDeleteAllHttpResponsesReq;
using commands::CmdDeleteSendHistoryReq;

// Runs `work(db, source)` in one write transaction; answers null.
template <class Work>
Result<codec::Json> delete_in_tx(const shell::Window& window, Work work) {
  auto source = window_source(window);
  auto done = query_manager_state(window.app()).with_tx(
      [&](models::ClientDb& db) -> std::expected<void, models::ModelError> {
        return work(db, source);
      });
  if (!done) return std::unexpected(AppError(done.error()));
  return codec::Json(nullptr);
}

Result<codec::Json> delete_all_http_responses(const shell::Window& w,
                                              const CmdDeleteAllHttpResponsesReq& request) {
  return delete_in_tx(w, [&](models::ClientDb& db, const models::UpdateSource& source)
                             -> std::expected<void, models::ModelError> {
    auto deleted = delete_http_responses_of_request(db, request.request_id, source);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

Result<codec::Json> delete_all_grpc_connections(const shell::Window& w,
                                                const CmdDeleteAllGrpcConnectionsReq& request) {
  auto deleted = delete_in_tx(w, [&](models::ClientDb& db, const models::UpdateSource& source) {
    return delete_grpc_connections_of_request(db, request.request_id, source);
  });
  if (auto calls = w.app().try_state<GrpcCallService>(); calls && deleted) {
    calls->cancel_of_request(request.request_id);
  }
  return deleted;
}

Result<codec::Json> delete_send_history(const shell::Window& w,
                                        const CmdDeleteSendHistoryReq& request) {
  auto deleted = delete_in_tx(w, [&](models::ClientDb& db, const models::UpdateSource& source)
                                     -> std::expected<void, models::ModelError> {
    const auto& id = request.workspace_id;
    if (auto responses = delete_http_responses_of_workspace(db, id, source); !responses) {
      return std::unexpected(std::move(responses.error()));
    }
    if (auto grpc = delete_grpc_connections_of_workspace(db, id, source); !grpc) {
      return grpc;
    }
    return delete_websocket_connections_of_workspace(db, id, source);
  });
  if (auto calls = w.app().try_state<GrpcCallService>(); calls && deleted) {
    calls->cancel_of_workspace(request.workspace_id);
  }
  return deleted;
}

}  // namespace

void register_history_commands(Router& router) {
  router.add<CmdDeleteAllHttpResponsesReq>("cmd_delete_all_http_responses",
                                           blocking<delete_all_http_responses>);
  router.add<CmdDeleteAllGrpcConnectionsReq>("cmd_delete_all_grpc_connections",
                                             blocking<delete_all_grpc_connections>);
  router.add<CmdDeleteSendHistoryReq>("cmd_delete_send_history", blocking<delete_send_history>);
}

}  // namespace quib::app_client::app_commands
