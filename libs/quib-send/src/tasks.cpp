// The request-body capture and the reader that feeds it. A failed store is reported at the end,
// never to the transfer: the send goes on and its record says the body was not stored.
#include "quib/send/tasks.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "quib/models/ids.hpp"

namespace quib::send {
namespace {

// Hands the inner reader's result back unchanged, error or not, so a capture failure stays inside
// the capture and the consumer of the bytes never sees it.
class TeeReader final : public http::ByteReader {
 public:
  TeeReader(std::unique_ptr<http::ByteReader> inner, std::shared_ptr<RequestBodyCapture> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}

  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    auto read = inner_->read(buffer);
    // Only the first *read bytes of the buffer were filled by this call; an error or a zero count
    // adds nothing.
    if (read && *read > 0) capture_->add(std::string_view(buffer.data(), *read));
    return read;
  }

 private:
  std::unique_ptr<http::ByteReader> inner_;
  std::shared_ptr<RequestBodyCapture> capture_;
};

}  // namespace

RequestBodyCapture::RequestBodyCapture(std::string body_id, models::BlobManager blobs)
    : blobs_(std::move(blobs)) {
  chunk_.body_id = std::move(body_id);
}

std::expected<void, std::string> RequestBodyCapture::store() {
  chunk_.id = models::generate_prefixed_model_id("bc");
  auto stored = blobs_.with_tx([&](models::BlobWriteContext& tx) { return tx.insert_chunk(chunk_); });
  if (!stored) return std::unexpected(stored.error().message());
  // Advances only after a successful insert, so stored chunks are numbered without gaps under one
  // body_id.
  ++chunk_.chunk_index;
  chunk_.data.clear();
  return {};
}

void RequestBodyCapture::add(std::string_view bytes) {
  // Counted before the failure check, so the total covers bytes that are no longer kept.
  total_ += bytes.size();
  if (failed_) return;
  if (chunk_.data.capacity() < kBodyChunkSize) chunk_.data.reserve(kBodyChunkSize);
  while (!bytes.empty()) {
    // Never zero, because a full chunk is stored and cleared before the loop repeats. With room
    // for 10 and 25 bytes arriving, it takes 10, stores, then carries on with 15.
    const std::size_t take = std::min(bytes.size(), kBodyChunkSize - chunk_.data.size());
    chunk_.data.insert(chunk_.data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes.remove_prefix(take);
    if (chunk_.data.size() < kBodyChunkSize) continue;
    if (auto stored = store(); !stored) {
      failed_ = std::move(stored.error());
      chunk_.data = {};
      return;
    }
  }
}

std::expected<std::uint64_t, std::string> RequestBodyCapture::finish() {
  // Writes the last, partly filled chunk. An empty body, or one ending exactly on a chunk
  // boundary, leaves nothing to write here.
  if (!failed_ && !chunk_.data.empty()) {
    if (auto stored = store(); !stored) failed_ = std::move(stored.error());
  }
  chunk_.data = {};
  if (failed_) return std::unexpected(*failed_);
  return total_;
}

std::unique_ptr<http::ByteReader> tee_reader(std::unique_ptr<http::ByteReader> inner,
                                             std::shared_ptr<RequestBodyCapture> capture) {
  return std::make_unique<TeeReader>(std::move(inner), std::move(capture));
}

}  // namespace quib::send
