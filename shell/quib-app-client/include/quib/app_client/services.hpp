// The shared services as command bodies, listeners and tasks reach them: borrowed from the
// shell's state registry by type. A service never registered stops the program (a wiring fault).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quib/app_client/forwarder_count.hpp"
#include "quib/models/init.hpp"
#include "quib/shell/app.hpp"

namespace quib::crypto {
class EncryptionManager;
}
namespace quib::keystore {
class KeyStore;
}

namespace quib::app_client {

// The responses directory, registered by the set-up step.
struct ResponsesDir {
  std::filesystem::path path;
};

// Keeps the shared HTTP client cache swept while the program sends nothing: the cache holds a
// client for each send of the last ten minutes, and its own sweep runs only on a lookup. Armed
// when a send ends, one timer at a time on the shell's event loop (dropped at shutdown) sweeps
// once the oldest client may have passed its lifetime, and again while clients remain.
struct ClientCacheSweep {
  std::atomic<bool> armed{false};
};
// Arms the sweep unless a timer is already waiting; does nothing without a registered sweep.
void arm_client_cache_sweep(const shell::App& app);

// A live connection's recording (a gRPC stream, a WebSocket) has ended, having held at most
// `peak` bytes at once: noted in `count`, and after a large one the memory freed goes back to
// the system two seconds later on the shell's event loop, once what the recording handed on (its
// last change events, the store's pages) is freed too.
void recording_ended(const shell::App& app, ForwarderCount& count, std::size_t peak);

// A stored `bodyPath` as a file the body commands may open: the path with symbolic links
// resolved, when it names something inside the responses directory; none otherwise. Records can
// be written by the front end and by imports, so a body path is never trusted as it stands.
std::optional<std::filesystem::path> response_body_file(const shell::App& app,
                                                        std::string_view body_path);

inline models::QueryManager& query_manager_state(const shell::App& app) {
  return app.state<models::QueryManager>();
}
inline models::BlobManager& blob_manager_state(const shell::App& app) {
  return app.state<models::BlobManager>();
}
// The key store (the master key's and the `keychain` function's) and the encryption manager,
// made once by the set-up step.
keystore::KeyStore& key_store_state(const shell::App& app);
crypto::EncryptionManager& encryption_manager_state(const shell::App& app);
// A read context on a pooled connection, returned to the pool when dropped; SqlPoolError when
// the pool has none in time.
[[nodiscard]] inline std::expected<models::ClientDbReader, models::ModelError> query_manager_db(
    const shell::App& app) {
  return query_manager_state(app).connect();
}

// Write shortcuts: one write transaction through the registered QueryManager each; the result
// and the models error pass through unchanged (a failed write has rolled back).
[[nodiscard]] std::expected<models::Plugin, models::ModelError> upsert_plugin(
    const shell::App& app, const models::Plugin& plugin, const models::UpdateSource& source);
[[nodiscard]] std::expected<models::CookieJar, models::ModelError> upsert_cookie_jar(
    const shell::App& app, const models::CookieJar& jar, const models::UpdateSource& source);
[[nodiscard]] std::expected<models::WebsocketConnection, models::ModelError> upsert_websocket_connection(
    const shell::App& app, const models::WebsocketConnection& connection,
    const models::UpdateSource& source);
[[nodiscard]] std::expected<models::WebsocketEvent, models::ModelError> upsert_websocket_event(
    const shell::App& app, const models::WebsocketEvent& event, const models::UpdateSource& source);
// `blobs` is fetched by the caller (blob_manager_state).
[[nodiscard]] std::expected<models::HttpResponse, models::ModelError> upsert_http_response(
    const shell::App& app, const models::HttpResponse& response, const models::UpdateSource& source,
    models::BlobManager& blobs);

}  // namespace quib::app_client
