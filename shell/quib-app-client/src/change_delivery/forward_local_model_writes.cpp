// The forwarder: window-caused changes go to the windows the moment their transaction commits.
// Payloads of any other source are left to the journal poller.
#include "quib/app_client/change_delivery.hpp"
#include "payload_batch.hpp"

namespace quib::app_client::models_ext {

void forward_local_model_writes(models::ChangeQueue& changes, WindowEventSink& windows,
                                std::stop_token stop) {
  while (auto first = changes.receive()) {
    PayloadBatch batch(windows, "Failed to emit local model_writes event: ", stop);
    if (from_window(*first)) batch.add(*first);
    while (auto next = changes.try_receive()) {
      if (from_window(*next)) batch.add(*next);
    }
    batch.finish();
  }
}

}  // namespace quib::app_client::models_ext
