// The journal poller: changes of every source but a window reach the windows from the journal,
// so that writes made away from the command path (background tasks, sync, imports, plugins) are
// seen too. The cursor only moves forward, over every row a read returned.
#include <algorithm>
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

// Read by their texts, which go on to the windows as the store wrote them, and no more bytes of
// them than one event may carry.
std::expected<models::ModelChangeTexts, models::ModelError> read_after(
    models::QueryManager& query_manager, const changes::ModelChangeCursor& cursor,
    std::size_t max_payload_bytes) {
  auto reader = query_manager.connect();
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Rows a window caused reach the windows by the forwarder: their payloads are not read here.
  return list_model_change_texts_since(*reader, cursor.id, kPollBatch,
                                       max_payload_bytes, false);
}

// The payload bytes of one pass: an event's (kPollPassBytes at most), less its brackets and
// commas, so a pass goes in one event.
std::size_t pass_budget(const WindowEventSink& windows) {
  const std::size_t event = std::min(windows.max_payload_bytes(kModelWritesEvent), kPollPassBytes);
  const std::size_t punctuation = kPollBatch + 1;
  return event > punctuation ? event - punctuation : 0;
}

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::models_ext");
  return *logger;
}

std::expected<changes::ModelChangeCursor, models::ModelError> start_cursor(models::QueryManager& query_manager) {
  auto reader = query_manager.connect();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto last = models::last_model_change_id(*reader);
  if (!last) return std::unexpected(std::move(last.error()));
  return changes::ModelChangeCursor{*last};
}

bool poll_model_changes(models::QueryManager& query_manager, WindowEventSink& windows,
                        changes::ModelChangeCursor& cursor, std::stop_token stop) {
  auto read = read_after(query_manager, cursor, pass_budget(windows));
  if (!read) {
    log().error("Failed to poll model_changes rows: {}", read.error().debug());
    return false;
  }
  if (read->rows.empty()) return false;

  PayloadBatch batch(windows, "Failed to emit model_writes event: ", stop);
  for (models::ModelChangeText& row : read->rows) {
    cursor = {row.id};
    if (!row.update_source) {
      log().error("Skipping model_changes row {}: {}", row.id, row.update_source.error().debug());
      continue;
    }
    if (from_window(*row.update_source)) continue;
    batch.add_json(row.payload_json);
    std::string().swap(row.payload_json);  // held once: in the event from here on
  }
  batch.finish();
  return read->cut || static_cast<std::int64_t>(read->rows.size()) == kPollBatch;
}

void poll_model_changes_loop(models::QueryManager query_manager, WindowEventSink& windows,
                             changes::ModelChangeCursor cursor, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    while (!stop.stop_requested() && poll_model_changes(query_manager, windows, cursor, stop)) {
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
      forwarder_([changes = changes_, &windows](std::stop_token stop) {
        forward_local_model_writes(*changes, windows, std::move(stop));
      }) {}

ModelWritesDelivery::~ModelWritesDelivery() { stop(); }

void ModelWritesDelivery::stop() {
  poller_.request_stop();
  // The forwarder still delivers what is queued, without waiting on the windows.
  forwarder_.request_stop();
  changes_->close();
  if (poller_.joinable()) poller_.join();
  if (forwarder_.joinable()) forwarder_.join();
}

}  // namespace quib::app_client::models_ext
