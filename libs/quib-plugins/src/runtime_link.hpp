// The queues between the plugin manager and the runtime's connection: the sending end a plugin
// handle holds, behind its lock.
#pragma once

#include <memory>

#include "quib/plugins/async.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/plugin_handle.hpp"

namespace quib::plugins {

// Room for this many events in each queue: toward the runtime, from it, and per subscriber.
inline constexpr std::size_t kEventQueueRoom = 2048;

using EventSender = async::Sender<InternalEvent>;
using EventReceiver = async::Receiver<InternalEvent>;

struct EventSenderCell {
  explicit EventSenderCell(EventSender to_runtime) : sender(std::move(to_runtime)) {}
  async::AsyncMutex lock;
  EventSender sender;
};

inline std::shared_ptr<EventSenderCell> make_sender_cell(EventSender sender) {
  return std::make_shared<EventSenderCell>(std::move(sender));
}

}  // namespace quib::plugins
