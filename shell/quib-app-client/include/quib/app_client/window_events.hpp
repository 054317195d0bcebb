// The seam toward the windows: events sent to every open window. The desktop shell implements
// it; tests record what is sent.
#pragma once

#include <expected>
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
};

}  // namespace quib::app_client
