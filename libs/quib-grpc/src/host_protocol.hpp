// The records the copy and its gRPC process (quib-grpc-host) exchange over their socket: each a
// length, a kind, the id of the call or channel it is about, and its fields. Shared by both
// sides; it knows nothing of gRPC, so the copy links no gRPC for it.
//
// Numbers are little-endian; a string is its length (32 bits) and its bytes; metadata is a count
// and that many key and value strings, values as bytes (a -bin value decoded).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quib::grpc::host {

enum class Kind : std::uint8_t {
  // The copy to the host.
  Channel = 1,  // a channel's target and credentials, under the id its calls name it by
  Start,        // a call on a channel, with its first message and credits to read
  Write,        // a client stream's message (several may be in flight: each is answered in order)
  HalfClose,    // the client stream's end
  Read,         // this many more messages may be read
  Cancel,
  Taken,        // bytes of the call's messages the copy no longer holds ahead of its reader
  // The host to the copy.
  Headers = 20,  // ok and the response headers, or "no headers" (the call ended first)
  Message,       // a response message's bytes
  BadMessage,    // a read gRPC gave as done with no message in it
  ReadsEnd,      // no more messages come
  WriteDone,     // the outcome of the oldest Write not yet answered
  Done,          // the status, its text and the trailers
  // The host to the copy, about no call (id 0).
  Log = 40,  // a line of the gRPC library's log: its severity (0 debug, 1 info, 2 error) and text
};

// What the host reads of a call ahead of the copy's reader at most, in bytes, past which it
// starts no read until the copy says it took some (Taken): one message more may pass, whatever
// its size. Read credits bound the count; this bounds the bytes, which a count cannot when
// the server picks each message's size.
inline constexpr std::uint64_t kReadAheadBytes = std::uint64_t{4} << 20;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Start's flags.
inline constexpr std::uint8_t kHasMessage = 1;  // the first message, sent with the half-close

// The memory a host may take (its data, RLIMIT_DATA), whatever its servers send: room for its
// threads and calls, and three messages at the largest receive limit of its channels (gRPC's
// copy, the record's and the copy on its way). Sent after a Channel record's fields; a host past
// it ends with kOutOfMemoryExit.
inline constexpr std::uint64_t kHostMemoryBase = std::uint64_t{2} << 30;
inline constexpr int kOutOfMemoryExit = 86;
inline std::uint64_t host_memory_limit(std::uint64_t receive_limit) {
  return kHostMemoryBase + 3 * std::min<std::uint64_t>(receive_limit, std::uint64_t{4} << 30);
}

class RecordWriter {
 public:
  RecordWriter(Kind kind, std::uint32_t id, std::size_t reserve = 64) {
    out_.reserve(reserve + 9);
    out_.resize(4);
    out_.push_back(static_cast<char>(kind));
    put32(id);
  }
  RecordWriter& put8(std::uint8_t value) {
    out_.push_back(static_cast<char>(value));
    return *this;
  }
  RecordWriter& put32(std::uint32_t value) { return put_le(value, 4); }
  RecordWriter& put64(std::uint64_t value) { return put_le(value, 8); }
  RecordWriter& put(std::string_view text) {
    put32(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
    return *this;
  }
  // Bytes with no length of their own: the parts of a string whose length was put first.
  RecordWriter& append(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  RecordWriter& put(const Entries& entries) {
    put32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [key, value] : entries) put(key).put(value);
    return *this;
  }
  // The record, its length filled in; the writer is spent.
  std::string finish() {
    const auto length = static_cast<std::uint32_t>(out_.size() - 4);
    std::memcpy(out_.data(), &length, 4);
    return std::move(out_);
  }

 private:
  RecordWriter& put_le(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return *this;
  }
  std::string out_;
};

// Reads one record's fields; a read past its end fails it, and every later read gives nothing.
class RecordReader {
 public:
  explicit RecordReader(std::string_view body) : rest_(body) {}
  bool ok() const { return ok_; }
  std::uint8_t get8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint32_t get32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t get64() { return get(8); }
  std::string_view view() {
    const std::uint32_t size = get32();
    if (!need(size)) return {};
    const std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return out;
  }
  std::string text() { return std::string(view()); }
  Entries entries() {
    Entries out;
    const std::uint32_t count = get32();
    for (std::uint32_t i = 0; i < count && ok_; ++i) {
      std::string key = text();
      std::string value = text();
      out.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }

 private:
  bool need(std::size_t bytes) {
    if (ok_ && rest_.size() >= bytes) return true;
    ok_ = false;
    return false;
  }
  std::uint64_t get(int bytes) {
    if (!need(static_cast<std::size_t>(bytes))) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(rest_[static_cast<std::size_t>(i)])} << (8 * i);
    }
    rest_.remove_prefix(static_cast<std::size_t>(bytes));
    return value;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// Records cut from a byte stream as it arrives.
class RecordSplitter {
 public:
  struct Record {
    Kind kind;
    std::uint32_t id;
    std::string_view body;  // valid until the next room()
  };

  // Where the next bytes read go: room for the whole record under way, so a large message is
  // read in few calls, and never less than a read's worth.
  std::pair<char*, std::size_t> room() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A large buffer goes once it is empty, so one big message does not keep its size.
      if (buffer_.size() > 4 * kRead && pending_ == 0) std::string().swap(buffer_);
    }
    if (begin_ > 0 && buffer_.size() - end_ < kRead) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t want = std::max(kRead, pending_ > end_ - begin_ ? pending_ - (end_ - begin_) : 0);
    if (buffer_.size() - end_ < want) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      buffer_.resize(end_ + want);
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
  }
  void wrote(std::size_t bytes) { end_ += bytes; }

  std::optional<Record> next() {
    pending_ = 0;
    if (end_ - begin_ < 4) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.data() + begin_, 4);
    if (end_ - begin_ - 4 < length) {
      pending_ = std::size_t{length} + 4;
      return std::nullopt;
    }
    const char* at = buffer_.data() + begin_ + 4;
    Record record{static_cast<Kind>(static_cast<std::uint8_t>(length > 0 ? at[0] : 0)), 0, {}};
    if (length >= 5) std::memcpy(&record.id, at + 1, 4);
    record.body = std::string_view(at + 5, length >= 5 ? length - 5 : 0);
    begin_ += std::size_t{length} + 4;
    return record;
  }

 private:
  static constexpr std::size_t kRead = 256 * 1024;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t pending_ = 0;  // the length of the record under way, with its own length
};

}  // namespace quib::grpc::host
