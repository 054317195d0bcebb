// Beast's WebSocket stream behind quib::ws_stream::Stream: one template for the plain and the TLS
// stream, each instantiated by one source of its own (stream.cpp, tls_stream.cpp).
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "quib/ws_stream/stream.hpp"

namespace quib::ws_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;

// With as_tuple an awaited operation returns its error code as the first member of a tuple instead
// of throwing, so the callers below unpack [ec, ...] and pass ec on.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's rate policy, used only to count the bytes the connection takes (a writer times a long
// write by them); it never holds anything back, so Beast starts no rate timer for it.
class WriteCounter {
 public:
  // The count is shared: a copy of this pointer stays readable after the stream is gone.
  const std::shared_ptr<std::atomic<std::uint64_t>>& written() const { return written_; }

 private:
  friend class beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static std::size_t available_write_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static void transfer_read_bytes(std::size_t) noexcept {}
  // Relaxed is enough, since no other data is published through the count.
  void transfer_write_bytes(std::size_t bytes) noexcept { written_->fetch_add(bytes, std::memory_order_relaxed); }
  static void on_timer() noexcept {}

  std::shared_ptr<std::atomic<std::uint64_t>> written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};
using TcpStream = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WriteCounter>;

// The heap for small blocks; a buffer made for large messages maps blocks of 4 MiB or more itself.
template <class T>
struct BlockAllocator {
  using value_type = T;
  static constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

  BlockAllocator() = default;
  explicit BlockAllocator(bool huge) : huge_pages(huge) {}
  // A container may rebind its allocator to another type. The flag has to travel along, or the
  // copy could free a mapped block through the heap.
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) noexcept : huge_pages(other.huge_pages) {}  // NOLINT

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    // For char with huge_pages set, 4194303 bytes come from the heap and 4194304 are mapped.
    if (!huge_pages || bytes < kLargeBlock) return std::allocator<T>().allocate(n);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, and an allocator has to throw rather
    // than return it.
    if (block == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(block, bytes, MADV_HUGEPAGE);  // advice only: without it, plain pages
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    // The same test as in allocate, on the same n: a different answer here would hand mapped
    // memory to the heap or heap memory to munmap.
    if (!huge_pages || bytes < kLargeBlock) return std::allocator<T>().deallocate(block, n);
    ::munmap(block, bytes);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>& other) const noexcept {
    // Equal allocators may free each other's blocks. The size limit is the same for each T, so the
    // flag alone decides.
    return huge_pages == other.huge_pages;
  }

  bool huge_pages = false;
};

struct MessageBuffer::Impl {
  explicit Impl(bool huge_pages) : buffer(BlockAllocator<char>(huge_pages)) {}
  beast::basic_flat_buffer<BlockAllocator<char>> buffer;
};

// What both streams share, and the operations on the TCP stream underneath (stream.cpp).
struct Stream::Impl {
  virtual ~Impl() = default;
  virtual TcpStream& tcp() = 0;
  virtual ssl_st* tls_handle() { return nullptr; }
  virtual asio::awaitable<ErrorCode> tls_handshake();
  virtual void set_timeout(Duration handshake) = 0;
  virtual void read_message_max(std::uint64_t bytes) = 0;
  virtual void write_buffer_bytes(std::size_t bytes) = 0;
  virtual void auto_fragment(bool on) = 0;
  virtual void watch_control() = 0;
  virtual void decorate(std::vector<std::pair<std::string, std::string>> headers, bool drop_user_agent) = 0;
  virtual asio::awaitable<ErrorCode> accept() = 0;
  virtual asio::awaitable<ErrorCode> handshake(const std::string& host, const std::string& target,
                                               HandshakeAnswer& answer) = 0;
  virtual asio::awaitable<ErrorCode> read(MessageBuffer::Impl& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual CloseReason reason() const = 0;
  virtual asio::awaitable<ErrorCode> write(std::span<const asio::const_buffer> parts, bool text) = 0;
  virtual asio::awaitable<ErrorCode> close() = 0;

  // Looked up at each control frame, so it may be set or replaced after watch_control; while
  // empty, frames are passed over.
  std::function<void(ControlFrame, std::string_view)> control;
  http::request<http::empty_body> request;  // the server side's upgrade request
};

// Each operation awaits its counterpart on ws_ and hands back the error code. One body serves both
// streams, and kTls settles at compile time where they differ.
template <class WsStream>
class BeastImpl : public Stream::Impl {
 public:
  template <class... Args>
  explicit BeastImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  // Steps down through a TLS layer, if there is one, to the TCP stream that keeps the time limits
  // and the byte count.
  TcpStream& tcp() override { return beast::get_lowest_layer(ws_); }

  void set_timeout(Duration handshake) override {
    // Beast applies the first limit to the closing handshake too. No idle limit is set, and false
    // turns off keep-alive pings.
    ws_.set_option(ws::stream_base::timeout{handshake, ws::stream_base::none(), false});
  }
  void read_message_max(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
  void write_buffer_bytes(std::size_t bytes) override { ws_.write_buffer_bytes(bytes); }
  void auto_fragment(bool on) override { ws_.auto_fragment(on); }

  void watch_control() override {
    // Beast calls this from within a read, so control frames go unreported while none runs. It
    // captures this, so the object must not move.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (!control) return;
      const ControlFrame frame = kind == ws::frame_type::ping   ? ControlFrame::Ping
                                 : kind == ws::frame_type::pong ? ControlFrame::Pong
                                                                : ControlFrame::Close;
      // The payload is a view that holds during the call only; a handler that keeps it must copy
      // it.
      control(frame, std::string_view(payload.data(), payload.size()));
    });
  }

  void decorate(std::vector<std::pair<std::string, std::string>> headers, bool drop_user_agent) override {
    // Beast runs the decorator later, while it builds the upgrade request, so the closure owns the
    // headers.
    ws_.set_option(ws::stream_base::decorator(
        [headers = std::move(headers), drop_user_agent](ws::request_type& handshake) {
          // Erasing comes first, so a User-Agent given in headers survives. As set replaces, of
          // two entries with one name the last is sent.
          if (drop_user_agent) handshake.erase(http::field::user_agent);
          for (const auto& [name, value] : headers) handshake.set(name, value);
        }));
  }

  asio::awaitable<ErrorCode> accept() override {
    // The untaken branch is not instantiated, so the TLS stream compiles no server handshake.
    if constexpr (kTls) {
      co_return asio::error::operation_not_supported;
    } else {
      // The upgrade request must already be in request: this overload reads none from the
      // connection and only answers.
      auto [ec] = co_await ws_.async_accept(request, kTuple);
      co_return ec;
    }
  }

  // The parameters are references kept across the suspension, so the strings and answer must
  // outlive the awaited call.
  asio::awaitable<ErrorCode> handshake(const std::string& host, const std::string& target,
                                       HandshakeAnswer& answer) override {
    ws::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, host, target, kTuple);
    // Filled whatever ec says: a declined upgrade still shows its status, such as 403. A failure
    // before any answer leaves a default response here, so ec has to be looked at first.
    answer.status = static_cast<int>(response.result_int());
    answer.reason = std::string(response.reason());
    for (const auto& field : response) {
      // Repeated fields stay separate entries, in order; entries already in answer.headers are
      // kept.
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    co_return ec;
  }

  asio::awaitable<ErrorCode> read(MessageBuffer::Impl& buffer) override {
    // Reads one whole message and appends it: with 5 bytes held, a message of 3 leaves 8.
    auto [ec, size] = co_await ws_.async_read(buffer.buffer, kTuple);
    (void)size;
    co_return ec;
  }
  bool got_text() const override { return ws_.got_text(); }
  CloseReason reason() const override {
    const auto& reason = ws_.reason();
    return {static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
  }

  asio::awaitable<ErrorCode> write(std::span<const asio::const_buffer> parts, bool text) override {
    // The kind is a setting of the stream, not of the call, so it is set just before the write it
    // belongs to.
    ws_.text(text);
    auto [ec, size] = co_await ws_.async_write(parts, kTuple);
    (void)size;
    co_return ec;
  }

  asio::awaitable<ErrorCode> close() override {
    // Sends the close frame, then reads and drops messages until the peer's close frame comes.
    auto [ec] = co_await ws_.async_close(ws::close_code::normal, kTuple);
    co_return ec;
  }

 protected:
  // Whatever is not a WebSocket directly over TcpStream counts as TLS.
  static constexpr bool kTls = !std::is_same_v<WsStream, ws::stream<TcpStream>>;
  WsStream ws_;
};

}  // namespace quib::ws_stream
