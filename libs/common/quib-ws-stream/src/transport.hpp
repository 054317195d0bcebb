// The connection under the WebSocket, TCP or TLS over TCP, behind one non-template class: Beast's
// WebSocket stream is instantiated once, over AnyTransport (stream.cpp), and each transport's
// reads and writes once, with a type-erased handler (stream.cpp for TCP, tls_stream.cpp for TLS).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/role.hpp>

#include "quib/ws_stream/stream.hpp"

namespace quib::ws_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's rate policy, used only to count the bytes the connection takes (a writer times a long
// write by them); it never holds anything back, so Beast starts no rate timer for it.
class WriteCounter {
 public:
  const std::shared_ptr<std::atomic<std::uint64_t>>& written() const { return written_; }

 private:
  friend class beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static std::size_t available_write_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static void transfer_read_bytes(std::size_t) noexcept {}
  void transfer_write_bytes(std::size_t bytes) noexcept { written_->fetch_add(bytes, std::memory_order_relaxed); }
  static void on_timer() noexcept {}

  std::shared_ptr<std::atomic<std::uint64_t>> written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};
using TcpStream = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WriteCounter>;

// A handler of any type, bound to the executor it runs on (Asio's any_completion_executor cannot
// post, which Beast's operations do).
template <class Signature>
using ErasedHandler = asio::executor_binder<asio::any_completion_handler<Signature>, asio::any_io_executor>;

class Transport {
 public:
  using IoHandler = ErasedHandler<void(ErrorCode, std::size_t)>;
  using DoneHandler = ErasedHandler<void(ErrorCode)>;
  // As many buffers as one read or write takes (the system's own limit for one call).
  static constexpr std::size_t kMaxParts = 64;

  virtual ~Transport();

  // The TCP stream underneath: its time limits and byte count hold for every read and write.
  virtual TcpStream& tcp() = 0;
  virtual ssl_st* tls_handle() { return nullptr; }
  virtual asio::awaitable<ErrorCode> tls_handshake();

  virtual void read_some(std::span<const asio::mutable_buffer> parts, IoHandler handler) = 0;
  virtual void write_some(std::span<const asio::const_buffer> parts, IoHandler handler) = 0;
  // The end of the connection once the close frames are through: over TLS, its close_notify.
  // Past `teardown_limit`, when one is set, the connection ends without the peer's end.
  virtual void teardown(beast::role_type role, DoneHandler handler) = 0;
  std::optional<Duration> teardown_limit;

  // Ends the connection at once, as a time limit does.
  void close() {
    ErrorCode ignored;
    tcp().socket().close(ignored);
  }

  // Beast's WebSocket runs one read and one write at a time: their buffers live here meanwhile.
  std::array<asio::mutable_buffer, kMaxParts> read_parts;
  std::array<asio::const_buffer, kMaxParts> write_parts;
};

// The value Beast's stream holds as its next layer.
class AnyTransport {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyTransport(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  executor_type get_executor() const noexcept { return transport_->tcp().get_executor(); }
  Transport& get() const { return *transport_; }

  template <class Signature, class Handler>
  ErasedHandler<Signature> erase(Handler&& handler) const {
    asio::any_io_executor executor(asio::get_associated_executor(handler, get_executor()));
    return asio::bind_executor(std::move(executor),
                               asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<&Transport::read_some, Token>(buffers, transport_->read_parts, token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<&Transport::write_some, Token>(buffers, transport_->write_parts, token);
  }

 private:
  template <class Part>
  using Operation = void (Transport::*)(std::span<const Part>, Transport::IoHandler);

  template <class Part, Operation<Part> Run>
  struct Initiation {
    const AnyTransport* self;
    std::span<const Part> parts;
    template <class Handler>
    void operator()(Handler&& handler) const {
      (self->get().*Run)(parts, self->erase<void(ErrorCode, std::size_t)>(std::forward<Handler>(handler)));
    }
  };

  template <auto Run, class Token, class Buffers, class Part>
  auto start(const Buffers& buffers, std::array<Part, Transport::kMaxParts>& parts, Token& token) const {
    const Initiation<Part, Run> initiation{this, gather(buffers, parts)};
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(initiation, token);
  }

  // The first buffers of `buffers`, as many as one call takes (a read or write of some may take
  // fewer bytes than offered); empty ones left out.
  template <class Buffers, class Part>
  static std::span<const Part> gather(const Buffers& buffers, std::array<Part, Transport::kMaxParts>& into) {
    std::size_t count = 0;
    const auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && count < into.size(); ++it) {
      const Part part(*it);
      if (part.size() != 0) into[count++] = part;
    }
    return {into.data(), count};
  }

  std::unique_ptr<Transport> transport_;
};

// Beast's customisation points for its next layer, found by argument-dependent lookup.
inline void beast_close_socket(AnyTransport& transport) { transport.get().close(); }

template <class Handler>
void async_teardown(beast::role_type role, AnyTransport& transport, Handler&& handler) {
  transport.get().teardown(role, transport.erase<void(ErrorCode)>(std::forward<Handler>(handler)));
}

}  // namespace quib::ws_stream
