/*
 * Holds a message's bytes in one block, on the heap while small and mapped once large. prepare
 * offers room after the held bytes, growing the block if it must, and commit counts in what was
 * written there. Growth may move the block, so earlier pointers into it end with the next prepare.
 */
#include "message_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quib::ws_stream {
namespace {

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > std::numeric_limits<std::size_t>::max() - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

void advise_huge_pages(void* block, std::size_t bytes) {
  (void)::madvise(block, bytes, MADV_HUGEPAGE);  // advice only: without it, plain pages
}

}  // namespace

MessageBlock::mutable_buffers_type MessageBlock::prepare(std::size_t n) {
  // size_ never passes max_, so this subtraction cannot wrap, as size_ + n could.
  if (n > max_ - size_) throw std::length_error("a message past the read limit");
  const std::size_t needed = size_ + n;
  if (needed > capacity_) {
    // Halving max_ avoids an overflow: with max_ 100, capacity 40 doubles to 80 and 60 goes to
    // 100.
    const std::size_t doubled = capacity_ > max_ / 2 ? max_ : 2 * capacity_;
    grow(std::max(needed, doubled));
  }
  prepared_ = n;
  return {data_ + size_, n};
}

void MessageBlock::commit(std::size_t n) {
  size_ += std::min(n, prepared_);
  prepared_ = 0;
}

void MessageBlock::consume(std::size_t n) {
  prepared_ = 0;
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void MessageBlock::set_max_size(std::size_t bytes) { max_ = std::max(bytes, size_); }

void MessageBlock::clear() {
  size_ = 0;
  prepared_ = 0;
  if (mapped()) release();
}

void MessageBlock::grow(std::size_t capacity) {
  // Growth only enlarges, so a mapped block never comes here and delete[] meets heap memory or
  // null.
  if (capacity < kMappedBytes) {
    char* block = new char[capacity];
    if (size_ != 0) std::memcpy(block, data_, size_);
    delete[] data_;
    data_ = block;
  } else if (!mapped()) {
    // What the heap held is under kMappedBytes: the one copy left.
    const std::size_t bytes = whole_pages(capacity);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (huge_pages_) advise_huge_pages(block, bytes);
    if (size_ != 0) std::memcpy(block, data_, size_);
    delete[] data_;
    data_ = static_cast<char*>(block);
    mapped_bytes_ = bytes;
  } else {
    const std::size_t bytes = whole_pages(capacity);
    void* block = ::mremap(data_, mapped_bytes_, bytes, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping in place, and the members still describe it.
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (huge_pages_) advise_huge_pages(block, bytes);
    data_ = static_cast<char*>(block);
    mapped_bytes_ = bytes;
  }
  capacity_ = capacity;
}

void MessageBlock::release() {
  if (mapped()) {
    ::munmap(data_, mapped_bytes_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  prepared_ = 0;
  capacity_ = 0;
  mapped_bytes_ = 0;
}

}  // namespace quib::ws_stream
