// The timeline writer and the request-body capture that run beside a send, each on a thread of
// its own. Neither reports to the transfer: a failed write is logged (events) or returned at the
// end (body), and the send goes on.
#include "quib/send/tasks.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "quib/models/client_db.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/send/log.hpp"

namespace quib::send {
namespace {

// Stores a run of events of the response in one transaction, in their order. False when the
// response row is gone (the user deleted it during the send): an event must not point at a
// missing response.
std::expected<bool, models::ModelError> store_events(
    EventPersistence& persistence, const std::string& response_id, const std::string& workspace_id,
    std::vector<models::HttpResponseEventData> run) {
  return persistence.query_manager.with_tx(
      [&](models::ClientDb& db) -> std::expected<bool, models::ModelError> {
        auto response =
            db.db().find_optional<models::HttpResponse>(models::RecordKind::id_column, response_id);
        if (!response) return std::unexpected(std::move(response.error()));
        if (!*response) return false;
        for (auto& data : run) {
          auto event = models::HttpResponseEvent::create(response_id, workspace_id, std::move(data));
          auto stored = upsert_http_response_event(db, event, persistence.source);
          if (!stored) return std::unexpected(std::move(stored.error()));
        }
        return true;
      });
}

std::int32_t saturated_millis(std::uint64_t millis) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(millis, kMax));
}

class TeeReader final : public http::ByteReader {
 public:
  TeeReader(std::unique_ptr<http::ByteReader> inner, std::shared_ptr<ChunkChannel> channel)
      : inner_(std::move(inner)), channel_(std::move(channel)) {}
  TeeReader(const TeeReader&) = delete;
  TeeReader& operator=(const TeeReader&) = delete;
  ~TeeReader() override { channel_->close_sending(); }

  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    auto read = inner_->read(buffer);
    // A copy the capture no longer takes is dropped; the transfer reads on.
    if (read && *read > 0) channel_->send(std::string(buffer.data(), *read));
    return read;
  }

 private:
  std::unique_ptr<http::ByteReader> inner_;
  std::shared_ptr<ChunkChannel> channel_;
};

// Closes the receiving side however the capture ends.
class ReceivingCloser {
 public:
  explicit ReceivingCloser(ChunkChannel& channel) : channel_(channel) {}
  ReceivingCloser(const ReceivingCloser&) = delete;
  ReceivingCloser& operator=(const ReceivingCloser&) = delete;
  ~ReceivingCloser() { channel_.close_receiving(); }

 private:
  ChunkChannel& channel_;
};

}  // namespace

void response_event_task(std::optional<EventPersistence> persistence, std::string response_id,
                         std::string workspace_id, http::EventSender events, DnsTimingCell dns,
                         std::optional<http::EventSender> observer) {
  // Whatever is queued when the writer wakes is stored in one transaction: a send produces
  // its events in bursts (the hop's headers, the body's chunks), and a commit per event would
  // make the timeline lag far behind the transfer.
  while (auto first = events->receive()) {
    std::vector<http::HttpEvent> run = events->drain();
    run.insert(run.begin(), std::move(*first));
    for (const auto& event : run) {
      if (const auto* resolved = std::get_if<models::HttpResponseEventDnsResolved>(&event)) {
        dns->store(saturated_millis(resolved->duration), std::memory_order_relaxed);
      }
    }
    const bool observed = observer && *observer;
    if (persistence) {
      std::vector<models::HttpResponseEventData> data;
      data.reserve(run.size());
      for (auto& event : run) {
        data.push_back(http::into_response_event_data(observed ? event : std::move(event)));
      }
      auto stored = store_events(*persistence, response_id, workspace_id, std::move(data));
      if (!stored) {
        for (std::size_t i = 0; i < run.size(); ++i) {
          log().warn("Failed to persist HTTP response event: {}", stored.error().message());
        }
      } else if (!*stored) {
        log().info("Response {} was deleted during the send; its later events are not stored",
                   response_id);
        persistence.reset();
      }
    }
    if (observed) {
      for (auto& event : run) (*observer)->try_send(std::move(event));
    }
  }
}

bool ChunkChannel::send(std::string chunk) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return receiving_closed_ || queued_bytes_ < kChunkChannelLimit; });
    if (receiving_closed_) return false;
    queued_bytes_ += chunk.size();
    queue_.push_back(std::move(chunk));
  }
  changed_.notify_all();
  return true;
}

std::optional<std::string> ChunkChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sending_closed_ || receiving_closed_ || !queue_.empty(); });
  if (receiving_closed_ || queue_.empty()) return std::nullopt;
  std::string chunk = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= chunk.size();
  lock.unlock();
  changed_.notify_all();  // a sender may wait for room
  return chunk;
}

void ChunkChannel::close_sending() {
  {
    const std::lock_guard lock(mutex_);
    sending_closed_ = true;
  }
  changed_.notify_all();
}

void ChunkChannel::close_receiving() {
  {
    const std::lock_guard lock(mutex_);
    receiving_closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  changed_.notify_all();
}

std::unique_ptr<http::ByteReader> tee_reader(std::unique_ptr<http::ByteReader> inner,
                                             std::shared_ptr<ChunkChannel> channel) {
  return std::make_unique<TeeReader>(std::move(inner), std::move(channel));
}

std::expected<std::uint64_t, std::string> request_body_capture_task(
    std::string body_id, models::BlobManager blobs, std::shared_ptr<ChunkChannel> chunks) {
  const ReceivingCloser closer(*chunks);
  models::BodyChunk chunk;
  chunk.body_id = std::move(body_id);
  chunk.data.reserve(kBodyChunkSize);  // the one buffer: filled, stored, emptied
  std::uint64_t total = 0;

  auto store = [&]() -> std::expected<void, std::string> {
    chunk.id = models::generate_prefixed_model_id("bc");
    auto stored = blobs.with_tx([&](models::BlobWriteContext& tx) { return tx.insert_chunk(chunk); });
    if (!stored) return std::unexpected(stored.error().message());
    ++chunk.chunk_index;
    chunk.data.clear();
    return {};
  };

  while (auto bytes = chunks->receive()) {
    total += bytes->size();
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      const std::size_t take = std::min(rest.size(), kBodyChunkSize - chunk.data.size());
      chunk.data.insert(chunk.data.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      rest.remove_prefix(take);
      if (chunk.data.size() < kBodyChunkSize) continue;
      if (auto stored = store(); !stored) return std::unexpected(std::move(stored.error()));
    }
  }
  if (!chunk.data.empty()) {
    if (auto stored = store(); !stored) return std::unexpected(std::move(stored.error()));
  }
  return total;
}

}  // namespace quib::send
