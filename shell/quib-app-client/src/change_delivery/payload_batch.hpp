// The `model_writes` events of one batch of payloads, built as the payloads come. Each event's
// JSON array holds whole payloads and stays within kModelWritesPartBytes and what one message to
// the windows may carry, so a batch of large records reaches the windows in several events, in
// order, where one text would be too large to send or held whole. A payload too large for any
// event goes in an event of its own: it does not split, and a window still hears of it. Every
// event, the last of a batch too, is in every window's queue before the next goes: each
// window's queue is its own and bounded, so no window waits on another.
#pragma once

#include <algorithm>
#include <stop_token>
#include <string>
#include <string_view>

#include "quib/app_client/change_delivery.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/any_model.hpp"

namespace quib::app_client::models_ext {

inline bool from_window(const models::UpdateSource& source) {
  return std::holds_alternative<models::UpdateSourceWindow>(source);
}
inline bool from_window(const models::ModelPayload& payload) { return from_window(payload.update_source); }

class PayloadBatch {
 public:
  // `failure` opens the error line of an emit that fails.
  PayloadBatch(WindowEventSink& windows, std::string_view failure, std::stop_token stop)
      : windows_(windows),
        failure_(failure),
        stop_(std::move(stop)),
        limit_(std::min(windows.max_payload_bytes(kModelWritesEvent), kModelWritesPartBytes)) {}
  PayloadBatch(const PayloadBatch&) = delete;
  PayloadBatch& operator=(const PayloadBatch&) = delete;

  // Written where it goes, after the payloads before it; when that takes the array past the
  // limit, those go first and it opens the next part.
  void add(const models::ModelPayload& payload) {
    const std::size_t start = json_.size();
    json_ += start == 0 ? '[' : ',';
    codec::append_json_text(json_, payload);
    if (start == 0 || json_.size() + 1 <= limit_) return;
    std::string next;
    next.reserve(json_.size() - start);
    next += '[';
    next.append(json_, start + 1);
    json_.resize(start);
    send_part(std::move(next));
  }
  // A payload's JSON text as the codec writes it (a journal row's), its size known beforehand.
  void add_json(std::string_view payload_json) {
    if (!json_.empty() && json_.size() + 1 + payload_json.size() + 1 > limit_) send_part("");
    json_ += json_.empty() ? '[' : ',';
    json_ += payload_json;
  }

  // Emits what the batch holds still, returning once the windows have taken it.
  void finish() {
    if (json_.empty()) return;
    send_part("");
  }

 private:
  // Sends the part built so far and returns once every window has queued it (or `stop` is
  // asked); `next` opens the part after it.
  void send_part(std::string next) {
    json_ += ']';
    report(windows_.emit_all_and_wait(kModelWritesEvent, std::exchange(json_, std::move(next)), stop_));
  }

  void report(const std::expected<void, std::string>& sent) const {
    if (!sent) log().error("{}{}", failure_, sent.error());
  }

  WindowEventSink& windows_;
  std::string_view failure_;
  std::stop_token stop_;
  std::size_t limit_;
  std::string json_;  // the part being built: '[' and its payloads so far, without its ']'
};

}  // namespace quib::app_client::models_ext
