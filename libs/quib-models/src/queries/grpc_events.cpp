// The events of one gRPC call: each a new row (an empty id, so the store gives it a fresh one)
// made from the call's base event, in a write transaction of its own or with the other events
// a holding recorder kept.
#include <algorithm>
#include <utility>

#include "quib/checks/checks.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/recording.hpp"

namespace quib::models {
namespace {

// The codes the recorder sets itself.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kCancelled = 1;
constexpr std::int32_t kUnknown = 2;
constexpr std::int32_t kInternal = 13;

// A server's texts (its status message, its metadata) are bytes on the wire: stored as they
// came, bytes that are not UTF-8 would fail every read of the call's events and every window
// they reach. Server messages are left out: their JSON is the converter's, never the peer's bytes.
void repair_peer_texts(GrpcEvent& event) {
  if (event.event_type != GrpcEventType::ServerMessage) codec::repair_utf8(event.content);
  if (event.error) codec::repair_utf8(*event.error);
  bool valid = true;
  for (const auto& [name, value] : event.metadata) valid = valid && codec::is_utf8(name) && codec::is_utf8(value);
  if (valid) return;
  std::map<std::string, std::string> repaired;
  for (const auto& [name, value] : event.metadata) repaired.emplace(codec::lossy_utf8(name), codec::lossy_utf8(value));
  event.metadata = std::move(repaired);
}

}  // namespace

GrpcEventRecorder::GrpcEventRecorder(QueryManager& query_manager, GrpcEvent base,
                                     std::string label)
    : query_manager_(&query_manager), base_(std::move(base)), label_(std::move(label)) {}

GrpcEventRecorder GrpcEventRecorder::holding() const {
  GrpcEventRecorder held(*query_manager_, base_, label_);
  held.holding_ = true;
  return held;
}

GrpcEventRecorder::Result GrpcEventRecorder::record(GrpcEvent event) {
  event.id.clear();
  repair_peer_texts(event);
  if (holding_) {
    held_.push_back(event);
    return event;
  }
  std::vector<GrpcEvent> one;
  one.push_back(std::move(event));
  auto stored = write(std::move(one), false);
  if (!stored) return std::unexpected(std::move(stored.error()));
  QUIB_CHECK(stored->size() == 1);
  return std::move(stored->front());
}

std::expected<HeldGrpcEvents, ModelError> GrpcEventRecorder::write_held() {
  std::vector<GrpcEvent> events = std::exchange(held_, {});
  HeldGrpcEvents held{events.size(), false, std::nullopt, std::nullopt};
  for (const GrpcEvent& event : events) {
    if (event.event_type != GrpcEventType::ConnectionEnd) continue;
    QUIB_CHECK(!held.ended);  // a call has one end, and nothing is held after it
    held.ended = true;
    held.end_status = event.status;
    held.end_error = event.error;
  }
  if (auto stored = write(std::move(events), true); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return held;
}

std::expected<std::vector<GrpcEvent>, ModelError> GrpcEventRecorder::write(
    std::vector<GrpcEvent> events, bool hand_over) {
  if (events.empty()) return events;
  // A batch is new rows of this one call: only its connection's row is looked for below, so an
  // event of another call would be stored without its own being found, and an id would
  // overwrite a stored event.
  QUIB_CHECK(std::ranges::all_of(events, [&](const GrpcEvent& event) {
    return event.connection_id == base_.connection_id && event.id.empty();
  }));
  // The rows are not read back: each record takes the `model` its row gets by default.
  for (GrpcEvent& event : events) event.model = GrpcEvent::kind.model;
  const UpdateSource source = UpdateSourceWindow{label_};
  return query_manager_->with_tx(
      [&](ClientDb& db) -> std::expected<std::vector<GrpcEvent>, ModelError> {
        // The user may have deleted the call meanwhile: its events go with it.
        if (auto found = db.db().find_one<GrpcConnection>(RecordKind::id_column, base_.connection_id);
            !found) {
          return std::unexpected(std::move(found.error()));
        }
        if (!hand_over) return db.insert_new(std::move(events), source);
        auto stored = db.insert_new_given(std::move(events), source);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return std::vector<GrpcEvent>();
      });
}

namespace {

GrpcEvent with(const GrpcEvent& base, GrpcEventType type, std::string content) {
  GrpcEvent event = base;
  event.event_type = type;
  event.content = std::move(content);
  return event;
}

GrpcEvent ending(const GrpcEvent& base, std::string content, std::int32_t status,
                 std::optional<std::string> error = {}) {
  GrpcEvent event = with(base, GrpcEventType::ConnectionEnd, std::move(content));
  event.status = status;
  event.error = std::move(error);
  return event;
}

}  // namespace

GrpcEventRecorder::Result GrpcEventRecorder::connection_start(
    std::string_view url, std::map<std::string, std::string> metadata) {
  GrpcEvent event =
      with(base_, GrpcEventType::ConnectionStart, "Connecting to " + std::string(url));
  event.metadata = std::move(metadata);
  return record(std::move(event));
}

GrpcEventRecorder::Result GrpcEventRecorder::request_message(std::string_view message) {
  return record(with(base_, GrpcEventType::ClientMessage, std::string(message)));
}

GrpcEventRecorder::Result GrpcEventRecorder::client_message(std::string_view message) {
  return record(with(base_, GrpcEventType::ClientMessage, std::string(message)));
}

GrpcEventRecorder::Result GrpcEventRecorder::client_message_refused(std::string_view error) {
  return record(
      with(base_, GrpcEventType::Error, "Failed to send message: " + std::string(error)));
}

GrpcEventRecorder::Result GrpcEventRecorder::response_received(
    std::map<std::string, std::string> metadata) {
  GrpcEvent event = with(base_, GrpcEventType::Info,
                         metadata.empty() ? "Received response" : "Received response with metadata");
  event.metadata = std::move(metadata);
  return record(std::move(event));
}

GrpcEventRecorder::Result GrpcEventRecorder::server_message(std::string_view json) {
  return record(with(base_, GrpcEventType::ServerMessage, std::string(json)));
}

void GrpcEventRecorder::hold_server_message(std::string json) {
  QUIB_CHECK(holding_);
  held_.push_back(with(base_, GrpcEventType::ServerMessage, std::move(json)));
}

GrpcEventRecorder::Result GrpcEventRecorder::response_unreadable(std::string_view error) {
  return record(ending(base_, "Failed to read response", kInternal, std::string(error)));
}

GrpcEventRecorder::Result GrpcEventRecorder::call_complete() {
  return record(ending(base_, "Connection complete", kOk));
}

GrpcEventRecorder::Result GrpcEventRecorder::stream_complete(
    std::map<std::string, std::string> trailers) {
  GrpcEvent event = ending(base_, "Connection complete", kOk);
  event.metadata = std::move(trailers);
  return record(std::move(event));
}

GrpcEventRecorder::Result GrpcEventRecorder::ended(std::string_view content,
                                                   const GrpcStreamFailure& failure) {
  if (!failure.status) {
    return record(ending(base_, std::string(content), kUnknown, failure.message));
  }
  GrpcEvent event =
      ending(base_, std::string(content), failure.status->code, failure.status->message);
  event.metadata = failure.status->metadata;
  return record(std::move(event));
}

GrpcEventRecorder::Result GrpcEventRecorder::request_failed(const GrpcStreamFailure& failure) {
  return ended("Request failed", failure);
}

GrpcEventRecorder::Result GrpcEventRecorder::request_failed(std::string_view error) {
  return record(ending(base_, "Request failed", kUnknown, std::string(error)));
}

GrpcEventRecorder::Result GrpcEventRecorder::stream_failed(const GrpcStreamFailure& failure) {
  return ended("Stream failed", failure);
}

GrpcEventRecorder::Result GrpcEventRecorder::stream_failed(std::string_view error) {
  return record(ending(base_, "Stream failed", kUnknown, std::string(error)));
}

GrpcEventRecorder::Result GrpcEventRecorder::stream_broke(const GrpcStatusInfo& status) {
  return ended("Stream failed", GrpcStreamFailure{"", status});
}

GrpcEventRecorder::Result GrpcEventRecorder::cancelled() {
  return record(ending(base_, "Cancelled", kCancelled));
}

}  // namespace quib::models
