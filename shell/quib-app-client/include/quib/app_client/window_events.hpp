// The seam toward the windows: events sent to every open window, and the size one of them may
// reach. The desktop shell implements it; tests record what is sent.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>

namespace quib::app_client {

class WindowEventSink {
 public:
  virtual ~WindowEventSink() = default;
  // Sends `event` with its JSON payload to all windows. The error is the shell's, in its debug
  // form. Called from the delivery threads, so implementations must be thread-safe.
  [[nodiscard]] virtual std::expected<void, std::string> emit_all(std::string_view event,
                                                                  std::string payload_json) = 0;
  // As emit_all, returning once every window has taken the event (or `stop` is asked): a sender
  // of one change in several large parts sends the next only then.
  [[nodiscard]] virtual std::expected<void, std::string> emit_all_and_wait(std::string_view event,
                                                                           std::string payload_json,
                                                                           std::stop_token) {
    return emit_all(event, std::move(payload_json));
  }
  // The longest payload text one `event` carries to the windows in one message.
  virtual std::size_t max_payload_bytes(std::string_view) const {
    return std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace quib::app_client
