// The two pieces of database work that run beside a send: the timeline writer, which stores
// every event of the send's event channel and keeps the DNS time, and the request body capture,
// which stores a streamed request body in 1048576-byte chunks as the transport reads it. Both
// are blocking loops; the pipeline runs each on a thread of its own so that neither waits for,
// nor holds up, the transfer or the runtime's pools.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>

#include "quib/http/body.hpp"
#include "quib/http/event.hpp"
#include "quib/models/change.hpp"
#include "quib/models/init.hpp"

namespace quib::send {

inline constexpr std::size_t kBodyChunkSize = models::kBodyChunkSize;

// The DNS time of one send in milliseconds: written by the timeline writer, read whenever the
// pipeline writes `elapsedDns`.
using DnsTimingCell = std::shared_ptr<std::atomic<std::int32_t>>;

struct EventPersistence {
  models::QueryManager query_manager;
  models::UpdateSource source;
};

// Runs until `events` is closed and empty. Each event: a `dns_resolved` duration goes into
// `dns` (saturated); with `persistence` it is stored as a new HttpResponseEvent, in order, the
// events queued together in one write transaction (a failed transaction logs "Failed to persist
// HTTP response event: {}" once per event lost and the loop goes on; once the response row is
// found gone, no later event is stored); then it is offered to `observer` without waiting.
void response_event_task(std::optional<EventPersistence> persistence, std::string response_id,
                         std::string workspace_id, http::EventSender events, DnsTimingCell dns,
                         std::optional<http::EventSender> observer);

// The channel between a streamed request body and its capture. Thread-safe. The transfer only
// waits for the capture once kChunkChannelLimit bytes are queued, which keeps memory bounded
// when the blob store is slower than the network.
inline constexpr std::size_t kChunkChannelLimit = 8 * kBodyChunkSize;

class ChunkChannel {
 public:
  // Waits while kChunkChannelLimit or more bytes are queued and the receiving side is still
  // open. False once the receiving side has ended; the chunk is then dropped.
  bool send(std::string chunk);
  // Waits for the next chunk; none when the channel is closed and empty.
  std::optional<std::string> receive();
  void close_sending();    // the body reader is gone
  void close_receiving();  // the capture ended; later chunks are dropped

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// Passes every read of `inner` through and sends a copy of the bytes read down `channel`; closes
// the sending side when dropped.
std::unique_ptr<http::ByteReader> tee_reader(std::unique_ptr<http::ByteReader> inner,
                                             std::shared_ptr<ChunkChannel> channel);

// Stores the received bytes under `body_id` as chunks of exactly kBodyChunkSize bytes (the last
// shorter), each in its own blob transaction, as soon as a chunk is full. Ends with the number of
// bytes received, or the text of the first failed store; either way the channel is closed for
// receiving, so a sender never waits on a capture that has ended. Memory stays at one chunk plus
// what the channel holds.
[[nodiscard]] std::expected<std::uint64_t, std::string> request_body_capture_task(
    std::string body_id, models::BlobManager blobs, std::shared_ptr<ChunkChannel> chunks);

}  // namespace quib::send
