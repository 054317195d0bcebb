/*
 * Opens the two databases, registers their managers in the application state and starts the
 * delivery that passes model changes on to the windows. The delivery sees the shell only through
 * the WindowEventSink interface, which an adapter here implements. Setup does the steps that can
 * fail first, then registers the shared state, and builds the delivery last because it reads that
 * state.
 */
#include "change_delivery/stream_write_turns.hpp"
#include "quib/app_client/models_db.hpp"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "quib/app_client/config.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/change_delivery.hpp"
#include "quib/models/init.hpp"

namespace quib::app_client {
namespace {

// The shell as the delivery's window sink.
class ShellEventSink final : public WindowEventSink {
 public:
  explicit ShellEventSink(shell::App app) : app_(std::move(app)) {}
  std::expected<void, std::string> emit_all(std::string_view event,
                                            std::string payload_json) override {
    auto sent = app_.emit_all(event, std::move(payload_json));
    // The shell's error type stops here; the delivery gets its debug text alone.
    if (!sent) return std::unexpected(sent.error().debug());
    return {};
  }
  std::expected<void, std::string> emit_all_and_wait(std::string_view event, std::string payload_json,
                                                     std::stop_token stop) override {
    auto sent = app_.emit_all_and_wait(event, std::move(payload_json), std::move(stop));
    if (!sent) return std::unexpected(sent.error().debug());
    return {};
  }
  std::size_t max_payload_bytes(std::string_view event) const override {
    return app_.event_payload_limit(event);
  }

 private:
  shell::App app_;
};

// Kept in the registry for the life of the run; the delivery stops before its sink goes.
struct ModelWrites {
  // Declared before `delivery` because members are destroyed in reverse order, and the delivery is
  // constructed with a reference to this sink.
  std::unique_ptr<ShellEventSink> sink;
  std::unique_ptr<models_ext::ModelWritesDelivery> delivery;
};

}  // namespace

std::expected<void, std::string> models_db_setup(shell::App& app) {
  std::filesystem::path data_dir = app.paths().data_dir;
  auto databases = models::init(data_dir / "db.sqlite", data_dir / "blobs.sqlite");
  if (!databases) {
    std::string text = databases.error().message();
    std::fprintf(stderr, "%s: %s\n", std::string(kProductName).c_str(), text.c_str());
    return std::unexpected(text);
  }
  // Obtained before anything is registered, so a failure here, as with the databases, returns with
  // the application state untouched.
  auto cursor = models_ext::start_cursor(databases->query_manager);
  if (!cursor) {
    std::string text = cursor.error().message();
    std::fprintf(stderr, "%s: %s\n", std::string(kProductName).c_str(), text.c_str());
    return std::unexpected(text);
  }
  // Must precede the `app.state` lookup below, which fetches this manager for the delivery.
  app.manage(databases->query_manager);
  app.manage(databases->blob_manager);
  // Seen by the recorders of streams, which wait while it holds too much (delivery_room).
  app.manage_shared(databases->change_rx);
  // The streams' recorders write a run at a time (stream_write_turn).
  app.manage_shared(std::make_shared<models_ext::StreamWriteTurns>());

  auto writes = std::make_shared<ModelWrites>();
  // The sink has its own heap allocation, so the reference given to the delivery still holds after
  // `writes` is moved into the registry.
  writes->sink = std::make_unique<ShellEventSink>(app);
  writes->delivery = std::make_unique<models_ext::ModelWritesDelivery>(
      app.state<models::QueryManager>(), databases->change_rx, *writes->sink, *cursor);
  app.manage_shared(std::move(writes));
  return {};
}

// Only names the setup function; no database is opened until that function is called.
shell::Addon models_db_addon() { return {std::string(kModelsDbAddon), models_db_setup, {}}; }

}  // namespace quib::app_client
