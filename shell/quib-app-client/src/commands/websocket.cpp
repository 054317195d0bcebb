// The WebSocket commands: connect (websocket_connections), send a rendered message, close, and
// delete a request's connections. Sends and closes reach a socket only through the manager; none of them
// holds a lock while the network is waited for.
#include <boost/asio/awaitable.hpp>

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/websocket_connections.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/recording.hpp"
#include "quib/models/transactions.hpp"
#include "quib/templates/strip_json_comments.hpp"
#include "quib/ws/render.hpp"
#include "../window_template_callback.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdWsCloseReq;
using commands::CmdWsConnectReq;
using commands::CmdWsDeleteConnectionsReq;
using commands::CmdWsSendReq;

// Gives a reference to the manager that the app's WebsocketService state points at, not a copy, so
// a send and a delete act on the same sockets. Callers keep the reference across awaits, so that
// service has to outlive the command.
ws::WebsocketManager& websocket_manager(const shell::App& app) {
  return *app.state<ws_ext::WebsocketService>().manager;
}

Future cmd_ws_connect(shell::Window window, CmdWsConnectReq request) {
  // The caller's cancel closes the connection, in its handshake or once open.
  auto connecting = ws_ext::connect(window, std::move(request.request_id),
                                    std::move(request.environment_id),
                                    std::move(request.cookie_jar_id), cancel_of_started_work());
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error().message());
  co_return codec::to_json_text(*connected);
}

// What a send needs from the database, held by value, so rendering and sending go on after the
// database connection is given back.
struct SendTarget {
  models::WebsocketConnection connection;
  models::WebsocketRequest request;
  std::vector<models::Environment> environments;
};

// Follows the stored records: the connection id gives the connection, that gives its request, and
// the request gives the workspace and folder whose environments are resolved. Only the environment
// id comes from the caller, and it may be absent. The first lookup that fails ends the chain with
// its error.
Result<SendTarget> load_send_target(const shell::App& app, const CmdWsSendReq& params) {
  return read_db(app, [&](models::ClientDbReader& db) -> std::expected<SendTarget, models::ModelError> {
    auto connection = get_websocket_connection(db, params.connection_id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto request = get_websocket_request(db, connection->request_id);
    if (!request) return std::unexpected(std::move(request.error()));
    // The two views borrow from `request` and `params`, so `request` may be moved into the result
    // only after the environments are resolved.
    std::optional<std::string_view> folder;
    if (request->folder_id) folder = *request->folder_id;
    std::optional<std::string_view> environment;
    if (params.environment_id) environment = *params.environment_id;
    auto environments = resolve_environments(db, request->workspace_id, folder, environment);
    if (!environments) return std::unexpected(std::move(environments.error()));
    return SendTarget{std::move(*connection), std::move(*request), std::move(*environments)};
  });
}

Future cmd_ws_send(shell::Window window, CmdWsSendReq params) {
  shell::App app = window.app();
  auto target = co_await on_pool(window, [&] { return load_send_target(app, params); });
  if (!target) co_return std::unexpected(target.error().message());

  auto callback = co_await template_callback(window, plugins::RenderPurpose::Send);
  if (!callback) co_return std::unexpected(callback.error().message());
  // Only the environments are moved out of `target`; its connection is still needed for the send,
  // the record and the reply. With the fail policy a template error ends the command here, before
  // anything is sent or recorded.
  auto rendering = ws::render_websocket_request(std::move(target->environments), target->request,
                                                **callback, templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(rendered.error().message());
  // JSON with comments goes out without them; any other text as typed.
  const std::string text = templates::maybe_strip_json_comments(rendered->message);

  // Recorded before the connection's next send can go out, so the events keep the wire's order.
  models::QueryManager query_manager = query_manager_state(app);
  // Empty until `record` has run, then the stored event or the database error. Being outside the
  // lambda, it lets the outcome be read once the send is over.
  std::optional<std::expected<models::WebsocketEvent, models::ModelError>> recorded;
  // Captures by reference, which holds because this coroutine waits for the send below and so
  // keeps `text`, `rendered` and `target` alive meanwhile.
  auto record = [&]() -> boost::asio::awaitable<void> {
    recorded = co_await on_pool(window, [&] {
      return models::record_websocket_sent_message(
          query_manager, target->connection, rendered->id,
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), window.label());
    });
  };
  // The message takes its own copy of the bytes, so moving it into the send leaves `text` whole
  // for `record`.
  models::WebsocketMessage message{models::WebsocketEventType::Text, {text.begin(), text.end()}};
  auto sending = websocket_manager(app).send(target->connection.id, std::move(message), record);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error().message());
  // An error from here means the send succeeded but its event was not stored, so a caller that
  // repeats the command sends the message a second time.
  if (recorded && !*recorded) co_return std::unexpected(recorded->error().message());
  // The connection as read before the send.
  co_return codec::to_json_text(target->connection);
}

Future cmd_ws_close(shell::Window window, CmdWsCloseReq params) {
  auto closing = ws_ext::close(window.app(), std::move(params.connection_id), window.label());
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(closed.error().message());
  co_return codec::to_json_text(*closed);
}

Future cmd_ws_delete_connections(shell::Window window, CmdWsDeleteConnectionsReq params) {
  shell::App app = window.app();
  auto connections = co_await on_pool(window, [&] {
    return read_db(app, [&](models::ClientDbReader& db) {
      return db.db().find_many<models::WebsocketConnection>("request_id", params.request_id);
    });
  });
  if (!connections) co_return std::unexpected(connections.error().message());
  // Sockets first: nothing of a connection still open can be written after its record is gone.
  auto& manager = websocket_manager(app);
  // One at a time: with three connections, the delete below starts only after the third disconnect
  // has returned. With none, the loop is skipped and the delete still runs.
  for (const auto& connection : *connections) {
    auto disconnecting = manager.disconnect(connection.id);
    co_await std::move(disconnecting);
  }
  auto deleted = co_await on_pool(window, [&]() -> Result<void> {
    auto done = models::delete_request_websocket_connections(query_manager_state(app),
                                                             params.request_id, window_source(window));
    if (!done) return std::unexpected(AppError(done.error()));
    return {};
  });
  if (!deleted) co_return std::unexpected(deleted.error().message());
  // The reply is JSON text, so a command with nothing to answer gives the literal null; an empty
  // string would not parse.
  co_return std::string("null");
}

}  // namespace

// These handlers are coroutines added without the `blocking` wrapper, so each moves its own
// database work to the pool with `on_pool`.
void register_websocket_commands(Router& router) {
  router.add<CmdWsConnectReq>("cmd_ws_connect", cmd_ws_connect);
  router.add<CmdWsSendReq>("cmd_ws_send", cmd_ws_send);
  router.add<CmdWsCloseReq>("cmd_ws_close", cmd_ws_close);
  router.add<CmdWsDeleteConnectionsReq>("cmd_ws_delete_connections", cmd_ws_delete_connections);
}

}  // namespace quib::app_client::app_commands
