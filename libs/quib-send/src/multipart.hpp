// The reader of a multipart body: in-memory chunks and files, in order. A file is opened only
// when the reader reaches it. The chunks are shared, so a redirect can open the body again.
#pragma once

#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quib/http/body.hpp"

namespace quib::send {

struct MultipartChunk {
  std::string bytes;
  std::string file;  // when not empty, the chunk is this file's contents
};

using MultipartChunks = std::shared_ptr<const std::vector<MultipartChunk>>;

class MultipartReader final : public http::ByteReader {
 public:
  explicit MultipartReader(MultipartChunks chunks) : chunks_(std::move(chunks)) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  MultipartChunks chunks_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;  // into the in-memory chunk at `index_`
  std::optional<std::ifstream> file_;
};

// A body's file `path` as an error names it: a relative one with the path it was looked for at,
// which is against the directory this process started in, not its caller's.
[[nodiscard]] std::string file_named(const std::string& path);

// The body over `chunks` from its start, its length from the files' present sizes, and a
// `reopen` that does the same again. Fails when a file is gone or cannot be sized.
[[nodiscard]] std::expected<http::StreamBody, std::string> open_multipart(MultipartChunks chunks);

}  // namespace quib::send
