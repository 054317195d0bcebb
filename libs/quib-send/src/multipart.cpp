/*
 * Streams a multipart body from a shared list of chunks. open_multipart() adds up the length and
 * makes a reader at the first chunk; the reader then walks the list, one chunk or part of one per
 * call. The list is const and shared, so a reopened body starts afresh without disturbing an
 * earlier reader.
 */
#include "multipart.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quib::send {

// Returns 0 only once all chunks are used up; empty chunks and files are stepped over inside the
// loop. The buffer must not be empty, or a chunk with bytes left would be skipped too.
std::expected<std::size_t, std::string> MultipartReader::read(std::span<char> buffer) {
  while (index_ < chunks_->size()) {
    const auto& chunk = (*chunks_)[index_];
    if (chunk.file.empty()) {
      const std::size_t n = std::min(buffer.size(), chunk.bytes.size() - offset_);
      if (n > 0) {
        std::memcpy(buffer.data(), chunk.bytes.data() + offset_, n);
        offset_ += n;
        return n;
      }
    } else {
      if (!file_) {
        file_.emplace(chunk.file, std::ios::binary);
        if (!*file_) return std::unexpected(std::strerror(errno) + std::string(": ") + chunk.file);
      }
      // Reaching the end of the file sets eof and fail but not bad, so a short last piece is still
      // returned by its gcount; the next call gets 0 and moves on.
      file_->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (file_->bad()) return std::unexpected("read failed: " + chunk.file);
      if (file_->gcount() > 0) return static_cast<std::size_t>(file_->gcount());
      file_.reset();
    }
    ++index_;
    offset_ = 0;
  }
  return 0;
}

std::string file_named(const std::string& path) {
  const std::filesystem::path given(path);
  if (given.is_absolute()) return path;
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return path;
  return path + " (looked for as " + (here / given).lexically_normal().string() +
         ": a relative path is read from the directory the running copy started in; store an absolute one)";
}

// Two 10-byte chunks around a 100-byte file give a length of 120. Files are not opened here, so
// one that cannot be opened fails later, in read().
std::expected<http::StreamBody, std::string> open_multipart(MultipartChunks chunks) {
  std::uint64_t total = 0;
  for (const auto& chunk : *chunks) {
    if (chunk.file.empty()) {
      total += chunk.bytes.size();
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(chunk.file, ec) || ec) return std::unexpected("File not found: " + file_named(chunk.file));
    const auto size = std::filesystem::file_size(chunk.file, ec);
    if (ec) return std::unexpected("Failed to get file metadata: " + ec.message() + ": " + file_named(chunk.file));
    total += size;
  }
  http::StreamBody body{std::make_unique<MultipartReader>(chunks), total, {}};
  body.reopen = [chunks] { return open_multipart(chunks); };
  return body;
}

}  // namespace quib::send
