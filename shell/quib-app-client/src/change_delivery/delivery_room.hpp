// A stream's recorder waits before each run while the change channel holds more than
// kDeliveryBacklogBytes for the windows: a window that reads its events slower than a server
// sends then slows the recording, and through it the server (HTTP/2, TCP), instead of the
// channel growing without bound.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "quib/shell/app.hpp"

namespace quib::app_client::models_ext {

inline constexpr std::size_t kDeliveryBacklogBytes = std::size_t{16} << 20;

// Completes once the application's change channel weighs less than kDeliveryBacklogBytes (at
// once when it does, when it is closed, or when the application or its store is gone). Holds
// the channel, not the application, while it waits.
boost::asio::awaitable<void> delivery_room(shell::WeakApp app);

}  // namespace quib::app_client::models_ext
