// Deleting send history: the responses of one HTTP request, the connections of one gRPC request,
// or every response and connection of a workspace. One transaction each, all or nothing; every
// deleted row is announced with the calling window as its source.
#include "command_body.hpp"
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

Future cmd_delete_all_http_responses(shell::Window window, codec::Json payload) {
  return body<CmdDeleteAllHttpResponsesReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdDeleteAllHttpResponsesReq& request) {
        return delete_in_tx(w, [&](models::ClientDb& db, const models::UpdateSource& source)
                                   -> std::expected<void, models::ModelError> {
          auto deleted = delete_http_responses_of_request(db, request.request_id, source);
          if (!deleted) return std::unexpected(std::move(deleted.error()));
          return {};
        });
      });
}

Future cmd_delete_all_grpc_connections(shell::Window window, codec::Json payload) {
  return body<CmdDeleteAllGrpcConnectionsReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdDeleteAllGrpcConnectionsReq& request) {
        return delete_in_tx(w, [&](models::ClientDb& db, const models::UpdateSource& source) {
          return delete_grpc_connections_of_request(db, request.request_id, source);
        });
      });
}

Future cmd_delete_send_history(shell::Window window, codec::Json payload) {
  return body<CmdDeleteSendHistoryReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdDeleteSendHistoryReq& request) {
        return delete_in_tx(w, [&](models::ClientDb& db, const models::UpdateSource& source)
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
      });
}

}  // namespace

void register_history_commands(Router& router) {
  router.register_command("cmd_delete_all_http_responses", cmd_delete_all_http_responses);
  router.register_command("cmd_delete_all_grpc_connections", cmd_delete_all_grpc_connections);
  router.register_command("cmd_delete_send_history", cmd_delete_send_history);
}

}  // namespace quib::app_client::app_commands
