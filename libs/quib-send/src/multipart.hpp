// The reader of a multipart body: in-memory chunks and files, in order. A file is opened only
// when the reader reaches it.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quib/http/body.hpp"

namespace quib::send {

struct MultipartChunk {
  std::string bytes;
  std::string file;  // when not empty, the chunk is this file's contents
};

class MultipartReader final : public http::ByteReader {
 public:
  explicit MultipartReader(std::vector<MultipartChunk> chunks) : chunks_(std::move(chunks)) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  std::vector<MultipartChunk> chunks_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;  // into the in-memory chunk at `index_`
  std::optional<std::ifstream> file_;
};

}  // namespace quib::send
