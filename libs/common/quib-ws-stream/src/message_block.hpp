// The room a received message is read into: one block that grows without copying what it holds.
// A block grown by copying holds the old block and its copy at once, twice the message: at a
// read limit of 256 MiB a message refused at the limit cost 512 MiB. A block of kMappedBytes or
// more is mapped from the kernel and grows with mremap, which moves its pages; below that the
// heap's copy is small. The block never grows past max_size(): a read of Beast's that asks for
// more fails as a full buffer does.
//
// Beast's dynamic buffer (its DynamicBuffer_v1): prepare, commit, consume, data.
#pragma once

#include <cstddef>
#include <limits>

#include <boost/asio/buffer.hpp>

namespace quib::ws_stream {

class MessageBlock {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // Blocks from this size on are the kernel's.
  static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

  explicit MessageBlock(bool huge_pages) : huge_pages_(huge_pages) {}
  MessageBlock(const MessageBlock&) = delete;
  MessageBlock& operator=(const MessageBlock&) = delete;
  ~MessageBlock() { release(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return capacity_; }
  const_buffers_type data() const { return {data_, size_}; }
  // Room for `n` bytes after the held ones; std::length_error past max_size().
  mutable_buffers_type prepare(std::size_t n);
  void commit(std::size_t n);
  void consume(std::size_t n);

  // How far the block may grow; not below what it holds.
  void set_max_size(std::size_t bytes);
  // Empties it. A mapped block goes back to the kernel: a buffer kept between messages holds no
  // large message's room.
  void clear();

 private:
  void grow(std::size_t capacity);
  void release();
  bool mapped() const { return mapped_bytes_ != 0; }

  bool huge_pages_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t prepared_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_bytes_ = 0;  // the mapping's length, whole pages; 0 for a heap block
  std::size_t max_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace quib::ws_stream
