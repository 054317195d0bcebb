#include "quib/app_client/services.hpp"

#include <malloc.h>

#include <chrono>

#include "service_work.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/http/manager.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::app_client {

boost::asio::awaitable<void> AppPoolTrip::operator()(std::move_only_function<void()> task) {
  auto& runtime = app.runtime();
  if (outside) return shell::run_task(runtime.outside(), std::move(task));
  return shell::run_task(runtime.blocking(), std::move(task));
}

std::optional<std::filesystem::path> response_body_file(const shell::App& app,
                                                        std::string_view body_path) {
  return models::response_body_file(app.state<ResponsesDir>().path, body_path);
}

namespace {

void schedule_client_cache_sweep(const shell::App& app, ClientCacheSweep& sweep,
                                 std::chrono::steady_clock::duration delay) {
  auto queued = app.run_on_main_thread_after(
      std::chrono::ceil<std::chrono::milliseconds>(delay), [weak = shell::WeakApp(app)] {
        auto running = weak.lock();
        if (!running) return;
        auto armed = running->try_state<ClientCacheSweep>();
        auto clients = running->try_state<http::HttpConnectionManager>();
        if (!armed || !clients) return;
        // Disarmed before the sweep: a send that ends meanwhile arms a timer of its own.
        armed->armed = false;
        const auto next = clients->sweep();
        if (!next) {
          // The cache has emptied: the program sent nothing for ten minutes. What its sends
          // allocated is freed by now, but glibc keeps the freed pages in its arenas (about 8 MB
          // after 15,000 sends) unless asked to give them back.
          ::malloc_trim(0);
          return;
        }
        if (!armed->armed.exchange(true)) schedule_client_cache_sweep(*running, *armed, *next);
      });
  if (!queued) sweep.armed = false;  // shutting down
}

}  // namespace

void arm_client_cache_sweep(const shell::App& app) {
  auto sweep = app.try_state<ClientCacheSweep>();
  if (!sweep || sweep->armed.exchange(true)) return;
  // Every client cached so far was last used by now, so none outlives this by much.
  schedule_client_cache_sweep(app, *sweep,
                              http::HttpConnectionManager::kIdleLifetime + std::chrono::milliseconds(1));
}

void recording_ended(const shell::App& app, ForwarderCount& count, std::size_t peak) {
  count.note_held(peak);
  if (peak < ForwarderCount::kTrimAfterBytes) return;
  // A busy stream passes its budget's worth of messages through many threads' arenas (gRPC's,
  // the pool's); glibc keeps those freed pages unless asked to give them back.
  (void)app.run_on_main_thread_after(std::chrono::milliseconds(2000), [] { ::malloc_trim(0); });
}

keystore::KeyStore& key_store_state(const shell::App& app) { return app.state<keystore::KeyStore>(); }

crypto::EncryptionManager& encryption_manager_state(const shell::App& app) {
  return app.state<crypto::EncryptionManager>();
}

std::expected<models::Plugin, models::ModelError> upsert_plugin(const shell::App& app,
                                                                const models::Plugin& plugin,
                                                                const models::UpdateSource& source) {
  return query_manager_state(app).with_tx(
      [&](models::ClientDb& db) { return models::upsert_plugin(db, plugin, source); });
}

std::expected<models::CookieJar, models::ModelError> upsert_cookie_jar(
    const shell::App& app, const models::CookieJar& jar, const models::UpdateSource& source) {
  return query_manager_state(app).with_tx(
      [&](models::ClientDb& db) { return models::upsert_cookie_jar(db, jar, source); });
}

std::expected<models::WebsocketConnection, models::ModelError> upsert_websocket_connection(
    const shell::App& app, const models::WebsocketConnection& connection,
    const models::UpdateSource& source) {
  return query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return upsert_websocket_connection_pruned(db, connection, source);
  });
}

std::expected<models::WebsocketEvent, models::ModelError> upsert_websocket_event(
    const shell::App& app, const models::WebsocketEvent& event, const models::UpdateSource& source) {
  return query_manager_state(app).with_tx(
      [&](models::ClientDb& db) { return models::upsert_websocket_event(db, event, source); });
}

std::expected<models::HttpResponse, models::ModelError> upsert_http_response(
    const shell::App& app, const models::HttpResponse& response, const models::UpdateSource& source,
    models::BlobManager& blobs) {
  const auto& responses = app.state<ResponsesDir>().path;
  return query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return upsert_http_response_pruned(db, response, source, blobs, responses);
  });
}

}  // namespace quib::app_client
