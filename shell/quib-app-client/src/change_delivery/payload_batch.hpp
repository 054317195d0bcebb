// A batch of payloads for one `model_writes` event, kept as the event's JSON array text.
#pragma once

#include <string>

#include "quib/codec/codec.hpp"
#include "quib/models/any_model.hpp"

namespace quib::app_client::models_ext {

inline bool from_window(const models::ModelPayload& payload) {
  return std::holds_alternative<models::UpdateSourceWindow>(payload.update_source);
}

class PayloadBatch {
 public:
  void add(const models::ModelPayload& payload) {
    json_.push_back(json_.empty() ? '[' : ',');
    codec::append_json_text(json_, payload);
  }
  bool empty() const { return json_.empty(); }
  std::string take_json() { return std::move(json_) + ']'; }

 private:
  std::string json_;
};

}  // namespace quib::app_client::models_ext
