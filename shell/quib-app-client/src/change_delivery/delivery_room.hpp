// A stream's recorder waits before each run while the change channel holds more than
// kDeliveryBacklogBytes for the windows: a forwarder slower than a server sends then slows the
// recording, and through it the server (HTTP/2, TCP), instead of the channel growing without
// bound. (Each window queues its events on its own, within its bound; one that reads but is a
// quarter of its bound behind holds the forwarder to its pace, and so the recording too.)
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "quib/shell/app.hpp"

namespace quib::app_client::models_ext {

inline constexpr std::size_t kDeliveryBacklogBytes = std::size_t{16} << 20;

// Completes once the application's change channel weighs less than kDeliveryBacklogBytes (at
// once when it does, when it is closed, or when the application or its store is gone), whatever
// the size of the run that follows: a run larger than the bound waits for the channel to come
// under it, and the forwarder takes one event at a time from there. Holds nothing while it
// waits, neither the application nor the channel: the channel keeps only a weak hold on the
// waiting task's bell.
boost::asio::awaitable<void> delivery_room(shell::WeakApp app);

}  // namespace quib::app_client::models_ext
