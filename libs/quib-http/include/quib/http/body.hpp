// Byte streams of this layer: request bodies (read once unless their source can be opened
// again) and response bodies (read once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quib::http {

// A blocking reader. `read` fills at most `buffer.size()` bytes and returns how many it gave;
// 0 means the end. Errors are the cause's text.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// The whole body in memory; shared, so a redirect can send it again.
struct BytesBody {
  std::shared_ptr<const std::string> bytes;
};

// A reader that can be read once, with its length when known. `reopen`, when set, reads the
// source again from its start (a 307 or 308 redirect sends the body once more): a fresh body with
// its own length and `reopen`, or why the source cannot be read again.
struct StreamBody {
  std::unique_ptr<ByteReader> reader;
  std::optional<std::uint64_t> content_length;
  std::function<std::expected<StreamBody, std::string>()> reopen;
};

using SendableBody = std::variant<BytesBody, StreamBody>;

inline SendableBody bytes_body(std::string bytes) {
  return BytesBody{std::make_shared<const std::string>(std::move(bytes))};
}

// Reads a reader to its end; for tests and small bodies. Past `most` bytes it stops with "the
// body is longer than N bytes": a peer that never stops sending must not fill the memory.
[[nodiscard]] std::expected<std::string, std::string> read_all(
    ByteReader& reader, std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace quib::http
