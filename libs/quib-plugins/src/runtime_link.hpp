// The queues between the plugin manager and the runtime's connection: the frames toward the
// runtime (the sending end a plugin handle holds, behind its lock), the events coming from it,
// and the limits of what travels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quib/plugins/async.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/plugin_handle.hpp"

namespace quib::plugins {

// Room for this many events in each queue: toward the runtime, from it, and per subscriber.
inline constexpr std::size_t kEventQueueRoom = 2048;

// The largest message either way (plugin-runtime/lib/ws_client.cjs MAX_MESSAGE_BYTES is the
// same). The largest the core must send is an import of a 64 MiB file: its bytes travel once, in
// base64 (89,478,488 bytes), never as escaped text as well, which could take six bytes a byte.
// Both sides check before sending, so a message past it fails its own call, not the connection.
inline constexpr std::size_t kMaxRuntimeMessage = 96 * 1024 * 1024;

// Every subscriber of an event holds the same one: an importer's reply is not copied for each.
using EventSender = async::Sender<std::shared_ptr<const InternalEvent>>;
using EventReceiver = async::Receiver<std::shared_ptr<const InternalEvent>>;

// One event toward the runtime as text: the envelope up to its payload, then the payload (the
// last member), which the frames of one call to several plugins share, then "}".
struct RuntimeFrame {
  std::string head;
  std::shared_ptr<const std::string> payload;
  std::size_t size() const { return head.size() + payload->size() + 1; }
};
using FrameSender = async::Sender<RuntimeFrame>;
using FrameReceiver = async::Receiver<RuntimeFrame>;

// The frame of `envelope` (its own payload is not written) around `payload_json`.
RuntimeFrame runtime_frame(const InternalEvent& envelope, std::shared_ptr<const std::string> payload_json);
// "A message of {size} bytes is over the 96 MiB limit of the plugin runtime's connection".
std::string oversized_message_text(std::size_t size);

// What a runtime connection hands the manager: each event as read, then, once the connection has
// ended (after every event it read), its end: no event, and the connection's number, so a late
// end of a dead runtime's connection ends its own calls and never those of the next runtime.
struct Incoming {
  std::shared_ptr<InternalEvent> event;
  std::uint64_t ended_connection = 0;
};
using IncomingSender = async::Sender<Incoming>;
using IncomingReceiver = async::Receiver<Incoming>;

struct EventSenderCell {
  EventSenderCell(FrameSender to_runtime, std::uint64_t number)
      : sender(std::move(to_runtime)), connection(number) {}
  async::AsyncMutex lock;
  FrameSender sender;
  // Which of the manager's runtime connections `sender` leads to (guarded by `lock`): a runtime
  // started again gives every listed handle its new connection.
  std::uint64_t connection;
};

inline std::shared_ptr<EventSenderCell> make_sender_cell(FrameSender sender, std::uint64_t connection) {
  return std::make_shared<EventSenderCell>(std::move(sender), connection);
}

}  // namespace quib::plugins
