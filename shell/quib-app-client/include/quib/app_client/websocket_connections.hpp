// The WebSocket client in the application: opening a connection for a stored request (its
// records, cookies, authentication and the handshake), the task that records each connection's
// events, and the services they share. Its log target keeps the name log filters know,
// quib_app_client::ws_ext.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/caller_cancel.hpp"
#include "quib/app_client/forwarder_count.hpp"
#include "quib/models/websocket.hpp"
#include "quib/shell/app.hpp"
#include "quib/ws/manager.hpp"

namespace quib::app_client::ws_ext {

// Registered by the set-up unless registered before (a test's options win).
// A forwarder's events per transaction at most, in number and in payload bytes (a message
// larger than that is a run alone): with the event stream's own bound (ws::ManagerOptions), what
// a connection's recording holds. A record's text writes a payload one number a byte, up to four
// times its bytes, and a run's texts are held while it is written and again on their way to the
// windows: 2 MiB of payloads are some 8 MiB of text.
inline constexpr std::size_t kEventRun = 256;
inline constexpr std::size_t kEventRunBytes = std::size_t{2} << 20;

struct WebsocketService {
  std::shared_ptr<ws::WebsocketManager> manager;
  std::shared_ptr<ForwarderCount> forwarders = std::make_shared<ForwarderCount>();
};
// Its connects look host names up on the app's lookup threads, unless `options` names others.
std::shared_ptr<WebsocketService> make_websocket_service(shell::App& app, ws::ManagerOptions options = {});

// The set-up's part: the service and the authentication step, each unless already registered.
void register_websocket_services(shell::App& app);

// Opens a connection for the stored request and records it; the answer is the connection as last
// written. A URL that does not parse or a handshake that fails gives a `closed` connection with
// its error, not a failure. The caller's `cancel` closes the connection as `close` does, in its
// handshake (the connect then answers it closed at once) or once open.
boost::asio::awaitable<std::expected<models::WebsocketConnection, AppError>> connect(
    shell::Window window, std::string request_id, std::optional<std::string> environment_id,
    std::optional<std::string> cookie_jar_id, CallerCancel cancel = {});

// `cmd_ws_close` of connection `connection_id` for window `label`: its record `closing` (one
// already `closed` stays so), then its socket closed; a connect of it still under way ends at once
// and opens nothing. The record as marked.
boost::asio::awaitable<std::expected<models::WebsocketConnection, AppError>> close(shell::App app,
                                                                                  std::string connection_id,
                                                                                  std::string label);

// At shutdown, before the runtime stops: every open connection is closed and the forwarders get
// up to `limit` to write their connections `closed`. Blocks the calling thread, which must not be
// one of the runtime's.
void stop_connections(const shell::App& app, std::chrono::milliseconds limit);

}  // namespace quib::app_client::ws_ext
