// Delivery of committed record changes to the windows as `model_writes` events, on two paths
// that never both carry a payload: the forwarder takes window-caused changes from the change
// channel as soon as they commit; the journal poller reads everything else from `model_changes`
// about once a second. Log target "quib_app_client::models_ext", the name its readers know.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include <spdlog/logger.h>

#include "quib/app_client/window_events.hpp"
#include "quib/changes/cursor.hpp"
#include "quib/models/change_channel.hpp"
#include "quib/models/error.hpp"

namespace quib::models {
class QueryManager;
}  // namespace quib::models

namespace quib::app_client::models_ext {

inline constexpr std::string_view kModelWritesEvent = "model_writes";
inline constexpr std::int64_t kPollBatch = 200;
// The payload bytes one `model_writes` event holds at most (a larger payload goes alone): a
// stream of large records reaches the windows in events of about this size, so what delivery
// holds stays within a few of them however fast the records come.
inline constexpr std::size_t kModelWritesPartBytes = 4u << 20;
// The payload bytes one pass holds at most: a stream of large records is read a few at a time,
// so the poller's memory stays within this however large the rows (the first row of a pass is
// read whatever its size). One event's worth.
inline constexpr std::size_t kPollPassBytes = kModelWritesPartBytes;
inline constexpr std::chrono::seconds kPollInterval{1};

spdlog::logger& log();

// The poller's first position: the newest row journalled so far, which is never delivered, nor
// any before it. The read's error when the journal cannot be read.
std::expected<changes::ModelChangeCursor, models::ModelError> start_cursor(models::QueryManager& query_manager);

// Emits the window-caused payloads of the channel, batching what is already queued; drops the
// others. A batch larger than one event may carry goes in several; every event is waited on
// before the next until `stop` is asked. Blocks its thread; returns once the channel is closed
// and drained.
void forward_local_model_writes(models::ChangeQueue& changes, WindowEventSink& windows,
                                std::stop_token stop = {});

// One pass: reads at most kPollBatch rows after the cursor, and no more of their payloads than
// one event may carry nor kPollPassBytes (the first row whatever its size), moves the cursor over every row read
// and emits the payloads not caused by a window, as the journal holds their texts. True when
// rows were left: the batch was full or reached its bytes. A failed read (or no read connection
// in time) leaves the cursor where it was; a row whose payload is not JSON, or whose source no
// longer reads, is skipped with an error line.
bool poll_model_changes(models::QueryManager& query_manager, WindowEventSink& windows,
                        changes::ModelChangeCursor& cursor, std::stop_token stop = {});

// Passes back to back while they are full, then waits kPollInterval; ends when `stop` is asked.
void poll_model_changes_loop(models::QueryManager query_manager, WindowEventSink& windows,
                             changes::ModelChangeCursor cursor, std::stop_token stop);

// Both paths on threads of their own, the poller started first. Stopping (or destruction) ends
// the poller and closes the change channel, whose forwarder delivers what is queued and ends.
// `windows` must outlive the delivery.
class ModelWritesDelivery {
 public:
  ModelWritesDelivery(const models::QueryManager& query_manager,
                      std::shared_ptr<models::ChangeQueue> changes, WindowEventSink& windows,
                      changes::ModelChangeCursor cursor);
  ~ModelWritesDelivery();
  ModelWritesDelivery(const ModelWritesDelivery&) = delete;
  ModelWritesDelivery& operator=(const ModelWritesDelivery&) = delete;

  void stop();

 private:
  std::shared_ptr<models::ChangeQueue> changes_;
  std::jthread poller_;
  std::jthread forwarder_;
};

}  // namespace quib::app_client::models_ext
