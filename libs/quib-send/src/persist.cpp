// The storage of an in-memory request body in the blob store. Blocks; the caller runs it where
// that is allowed.
#include <cstdint>
#include <span>

#include "quib/send/context.hpp"

namespace quib::send {

std::expected<void, std::string> store_request_body(models::BlobManager& blobs,
                                                    std::string_view body_id,
                                                    std::string_view body) {
  if (body.empty()) return {};
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  auto stored = blobs.with_tx(
      [&](models::BlobWriteContext& blob) { return blob.insert_body(body_id, bytes); });
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

}  // namespace quib::send
