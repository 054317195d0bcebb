// The forwarder: window-caused changes go to the windows the moment their transaction commits.
// Payloads of any other source are left to the journal poller.
#include "quib/app_client/change_delivery.hpp"
#include "payload_batch.hpp"

namespace quib::app_client::models_ext {

void forward_local_model_writes(models::ChangeQueue& changes, WindowEventSink& windows) {
  while (auto first = changes.receive()) {
    PayloadBatch batch;
    if (from_window(*first)) batch.add(*first);
    while (auto next = changes.try_receive()) {
      if (from_window(*next)) batch.add(*next);
    }
    if (batch.empty()) continue;
    if (auto sent = windows.emit_all(kModelWritesEvent, batch.take_json()); !sent) {
      log().error("Failed to emit local model_writes event: {}", sent.error());
    }
  }
}

}  // namespace quib::app_client::models_ext
