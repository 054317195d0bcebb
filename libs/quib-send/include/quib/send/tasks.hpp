// The capture of a streamed request body: the bytes the transport reads from a file or multipart
// body are stored in the blob store as the transfer goes, in 1048576-byte chunks, on the
// transfer's own thread (a chunk's store is brief next to the network, and a thread of its own
// per send is what the send pool exists to avoid).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/http/body.hpp"
#include "quib/models/init.hpp"

namespace quib::send {

inline constexpr std::size_t kBodyChunkSize = models::kBodyChunkSize;

// Stores the bytes given under `body_id` as chunks of exactly kBodyChunkSize bytes (the last
// shorter), each in a blob transaction of its own as soon as it is full. The first failed store
// ends the capture (later bytes are only counted) and is what `finish` reports. Memory stays at
// one chunk. Used from one thread at a time.
class RequestBodyCapture {
 public:
  RequestBodyCapture(std::string body_id, models::BlobManager blobs);

  void add(std::string_view bytes);
  // Stores the last piece; the number of bytes given, or the text of the first failed store.
  [[nodiscard]] std::expected<std::uint64_t, std::string> finish();

 private:
  [[nodiscard]] std::expected<void, std::string> store();

  models::BlobManager blobs_;
  models::BodyChunk chunk_;
  std::uint64_t total_ = 0;
  std::optional<std::string> failed_;
};

// Passes every read of `inner` through and hands a copy of the bytes read to `capture`.
std::unique_ptr<http::ByteReader> tee_reader(std::unique_ptr<http::ByteReader> inner,
                                             std::shared_ptr<RequestBodyCapture> capture);

}  // namespace quib::send
