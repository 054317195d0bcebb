// The journal poller: changes of every source but a window reach the windows from the journal,
// so that writes made away from the command path (background tasks, sync, imports, plugins) are
// seen too. The cursor only moves forward, over every row a read returned.
#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "quib/app_client/change_delivery.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "payload_batch.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::models_ext {
namespace {

std::expected<std::vector<models::ModelChangeRow>, models::ModelError> read_after(
    models::QueryManager& query_manager, const changes::ModelChangeCursor& cursor) {
  auto reader = query_manager.connect();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return list_model_changes_since(*reader, cursor.created_at, cursor.id, kPollBatch);
}

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::models_ext");
  return *logger;
}

changes::ModelChangeCursor start_cursor() { return {changes::journal_time_now(), 0}; }

bool poll_model_changes(models::QueryManager& query_manager, WindowEventSink& windows,
                        changes::ModelChangeCursor& cursor) {
  auto rows = read_after(query_manager, cursor);
  if (!rows) {
    log().error("Failed to poll model_changes rows: {}", rows.error().debug());
    return false;
  }
  if (rows->empty()) return false;

  PayloadBatch batch;
  for (const models::ModelChangeRow& row : *rows) {
    cursor = {row.created_at, row.id};
    if (!row.payload) {
      log().error("Skipping model_changes row {}: {}", row.id, row.payload.error().debug());
      continue;
    }
    if (!from_window(*row.payload)) batch.add(*row.payload);
  }
  if (!batch.empty()) {
    if (auto sent = windows.emit_all(kModelWritesEvent, batch.take_json()); !sent) {
      log().error("Failed to emit model_writes event: {}", sent.error());
    }
  }
  return static_cast<std::int64_t>(rows->size()) == kPollBatch;
}

void poll_model_changes_loop(models::QueryManager query_manager, WindowEventSink& windows,
                             changes::ModelChangeCursor cursor, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    while (!stop.stop_requested() && poll_model_changes(query_manager, windows, cursor)) {
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, kPollInterval, [] { return false; });
  }
}

ModelWritesDelivery::ModelWritesDelivery(const models::QueryManager& query_manager,
                                         std::shared_ptr<models::ChangeQueue> changes,
                                         WindowEventSink& windows,
                                         changes::ModelChangeCursor cursor)
    : changes_(std::move(changes)),
      poller_([manager = query_manager, &windows, cursor = std::move(cursor)](
                  std::stop_token stop) mutable {
        poll_model_changes_loop(std::move(manager), windows, std::move(cursor), stop);
      }),
      forwarder_([changes = changes_, &windows] { forward_local_model_writes(*changes, windows); }) {}

ModelWritesDelivery::~ModelWritesDelivery() { stop(); }

void ModelWritesDelivery::stop() {
  poller_.request_stop();
  changes_->close();
  if (poller_.joinable()) poller_.join();
  if (forwarder_.joinable()) forwarder_.join();
}

}  // namespace quib::app_client::models_ext
