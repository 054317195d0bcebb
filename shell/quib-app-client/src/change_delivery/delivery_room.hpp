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

// Completes once the channel weighs less than kDeliveryBacklogBytes (at once when it does, or
// when there is no channel or it is closed).
boost::asio::awaitable<void> delivery_room(const shell::App& app);

}  // namespace quib::app_client::models_ext
