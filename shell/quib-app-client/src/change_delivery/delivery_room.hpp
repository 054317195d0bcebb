// A stream's recorder waits before each run while the change channel holds more than
// kDeliveryBacklogBytes for the windows: a window that reads its events slower than a server
// sends then slows the recording, and through it the server (HTTP/2, TCP), instead of the
// channel growing without bound.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quib/models/change_channel.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client::models_ext {

inline constexpr std::size_t kDeliveryBacklogBytes = std::size_t{16} << 20;

// The application's change channel, or none (an application without the store).
std::shared_ptr<models::ChangeQueue> change_channel(const shell::App& app);

// Completes once `changes` weighs less than kDeliveryBacklogBytes (at once when it does, or when
// there is no channel or it is closed). Holds the channel, not the application, while it waits.
boost::asio::awaitable<void> delivery_room(std::shared_ptr<models::ChangeQueue> changes);

}  // namespace quib::app_client::models_ext
