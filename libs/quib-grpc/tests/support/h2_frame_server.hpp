// A server on 127.0.0.1 that speaks HTTP/2 by hand, frame by frame, to play answers no gRPC
// server library would send. It answers the connection's start (its own SETTINGS, the client's
// acknowledged, PINGs answered) and hands every stream the client opens to the test's script,
// which writes what it likes; header blocks are HPACK literals without indexing. Without a script
// it accepts and never writes a byte (a server that never answers the preface). TLS is OpenSSL's,
// offering "h2" alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quib::grpc::test_support {

namespace h2 {

// The type byte of a frame header. The server acts on the SETTINGS, PING and HEADERS it receives;
// other frames, such as DATA and WINDOW_UPDATE, are read and dropped.
enum Type : std::uint8_t {
  kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4, kPushPromise = 5,
  kPing = 6, kGoaway = 7, kWindowUpdate = 8, kContinuation = 9,
};
// kEndStream and kAck share the bit 0x1. The frame type decides which is meant: an acknowledgement
// on SETTINGS and PING, the end of the stream on DATA and HEADERS.
enum Flag : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8 };
enum Code : std::uint32_t { kNoError = 0, kProtocolError = 1, kInternalError = 2, kRefusedStream = 7, kCancel = 8 };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Most significant byte first, as HTTP/2 and gRPC want it: 300 becomes 00 00 01 2c.
inline void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Puts the nine-byte header before the payload: 24 bits of length, type, flags, stream id. A
// payload of 300 bytes starts with 00 01 2c. Neither the size nor the combination of type, flags
// and stream is checked, so a script can build frames that break the protocol.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto size = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((size >> 16) & 0xff));
  out.push_back(static_cast<char>((size >> 8) & 0xff));
  out.push_back(static_cast<char>(size & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The top bit of the stream id is reserved and is sent as zero.
  put32(out, stream & 0x7fffffff);
  out.append(payload);
  return out;
}

// An HPACK integer with an N-bit prefix, the prefix's other bits `first`.
inline void hpack_int(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  // A value below the prefix's maximum fits in the first byte. Otherwise the prefix is all ones
  // and the rest follows in groups of seven bits, lowest first, with the high bit set on each byte
  // but the last. With 7 bits, 300 gives 7f, then 300 - 127 = 173 as ad 01. The value 127 itself
  // gives 7f 00, because a full prefix promises another byte.
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) + 128));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}

// Each field a literal without indexing, its name new, neither Huffman coded.
inline std::string header_block(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // A zero byte means a literal that is not indexed, with its name spelled out. Nothing enters
    // the client's dynamic table, so a block does not depend on the blocks sent before it.
    out.push_back('\0');
    hpack_int(out, 0, 7, name.size());
    out += name;
    hpack_int(out, 0, 7, value.size());
    out += value;
  }
  return out;
}

// The whole block goes into one frame with END_HEADERS set, so no CONTINUATION follows.
inline std::string headers(std::uint32_t stream, const Fields& fields, bool end_stream) {
  return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, header_block(fields));
}

// A gRPC message: its flag, its length (the bytes' own unless given) and its bytes.
inline std::string message(std::string_view bytes, std::optional<std::uint32_t> length = std::nullopt,
                           std::uint8_t compressed = 0) {
  // A given length may disagree with the bytes: "abc" with length 10 leaves the receiver waiting
  // for seven more.
  std::string out(1, static_cast<char>(compressed));
  put32(out, length.value_or(static_cast<std::uint32_t>(bytes.size())));
  out.append(bytes);
  return out;
}

// The payload goes out as it is. Message framing comes from message(), whose result may also be
// split over several DATA frames.
inline std::string data(std::uint32_t stream, std::string_view payload, bool end_stream = false) {
  return frame(kData, end_stream ? kEndStream : 0, stream, payload);
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream, payload);
}

// Sent on stream 0, since it concerns the whole connection. last_stream is the highest stream id
// the server claims it may have acted on.
inline std::string goaway(std::uint32_t last_stream, std::uint32_t code, std::string_view debug = {}) {
  std::string payload;
  put32(payload, last_stream);
  put32(payload, code);
  payload.append(debug);
  return frame(kGoaway, 0, 0, payload);
}

// The response head of a gRPC call, and trailers with `status`.
inline Fields grpc_head() { return {{":status", "200"}, {"content-type", "application/grpc"}}; }
// There is no :status here, so an answer made of trailers alone needs the fields of grpc_head() in
// the same block. The message is not percent-encoded.
inline Fields grpc_trailers(std::string status, std::string message = {}) {
  Fields fields{{"grpc-status", std::move(status)}};
  if (!message.empty()) fields.emplace_back("grpc-message", std::move(message));
  return fields;
}

}  // namespace h2

// What a script writes to: the connection's socket (or its TLS), and a close.
class H2Peer {
 public:
  // A null ssl means plain TCP. The peer owns neither handle; serve() releases both.
  H2Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  bool write(std::string_view bytes) {
    // One call may take only part of the bytes, so the rest is sent again until none is left.
    // MSG_NOSIGNAL turns a vanished client into a false result instead of a SIGPIPE.
    while (!bytes.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  long read(char* into, std::size_t size) {
    return ssl_ ? SSL_read(ssl_, into, static_cast<int>(size)) : ::recv(fd_, into, size, 0);
  }
  // Ends the connection: the script's last word.
  void close() { closed_ = true; }
  // close() only sets this flag. converse() looks at it between frames, so a script can still
  // write after calling close(); the socket goes down once the script has returned.
  bool closed() const { return closed_; }

 private:
  int fd_;
  SSL* ssl_;
  bool closed_ = false;
};

// One thread accepts and each connection gets a thread of its own. mutex_ guards what they share
// with the test: the script, the counters, the stop flag and the list of open sockets.
class H2FrameServer {
 public:
  // Called for each stream the client opens, with its id, on the connection's thread.
  using Script = std::function<void(H2Peer& peer, std::uint32_t stream)>;
  struct Tls {
    std::filesystem::path cert, key;
  };

  explicit H2FrameServer(Script script = {}, std::optional<Tls> tls = std::nullopt) : script_(std::move(script)) {
    if (tls) {
      // OpenSSL writes to the socket without MSG_NOSIGNAL: a client gone must not end the test.
      ::signal(SIGPIPE, SIG_IGN);
      context_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(context_, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(context_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "the frame server's certificate did not load";
      }
      SSL_CTX_set_alpn_select_cb(
          context_,
          [](SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in, unsigned in_size,
             void*) {
            // ALPN's wire form, a length byte before the name. It is static because the chosen
            // pointer may point into it after the callback has returned.
            static const unsigned char kH2[] = {2, 'h', '2'};
            unsigned char* chosen = nullptr;
            // Without a common protocol the call still sets a fallback, so the result must be
            // checked. A client that does not offer h2 has its handshake refused.
            if (SSL_select_next_proto(&chosen, out_size, kH2, sizeof kH2, in, in_size) != OPENSSL_NPN_NEGOTIATED) {
              return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "the frame server could not listen";
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the TLS context without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~H2FrameServer() {
    {
      // accept_loop() registers a connection under this same lock. A new one is therefore either
      // in open_ and shut down here, or it sees stopping_ and is closed. The lock must be released
      // before the joins, since finish() takes it too.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      // Shutting down wakes a thread blocked in a read. Closing is left to finish(), so the
      // descriptor is not closed twice.
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor goes first: once it has ended, connections_ no longer grows and can be walked
    // without the lock.
    acceptor_.join();
    for (auto& thread : connections_) thread.join();
    ::close(listener_);
    if (context_) SSL_CTX_free(context_);
  }
  H2FrameServer(const H2FrameServer&) = delete;
  H2FrameServer& operator=(const H2FrameServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return (context_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // The script for the streams opened from now on.
  void play(Script script) {
    // A script already running goes on, as converse() works with its own copy. A connection that
    // was accepted without a script stays silent.
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // Waits until `count` connections were accepted; false past the guard.
  bool wait_for_connections(int count, std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // accepted_ never goes down, so connections that have since closed count too.
    return changed_.wait_for(lock, guard, [&] { return accepted_ >= count; });
  }
  int streams() {
    const std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listener makes accept4 fail, which ends the loop.
      if (fd < 0) return;
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      open_.push_back(fd);
      ++accepted_;
      changed_.notify_all();
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    bool scripted = false;
    {
      const std::lock_guard lock(mutex_);
      // Decided once per connection: whether it talks or stays silent.
      scripted = static_cast<bool>(script_);
    }
    // Without a script there is no TLS handshake either, so a TLS client gets no answer to its
    // first bytes.
    if (scripted && context_) {
      ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        finish(fd);
        return;
      }
    }
    H2Peer peer(fd, ssl);
    if (scripted) {
      converse(peer);
    } else {
      char ignored[4096];
      // Reads and discards until the client leaves or the destructor shuts the socket down.
      while (peer.read(ignored, sizeof ignored) > 0) {
      }
    }
    if (ssl) {
      // Has to come before finish(), as it still writes TLS's closing alert to the socket.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    finish(fd);
  }

  void finish(int fd) {
    const std::lock_guard lock(mutex_);
    // Removed under the same lock as the close. Otherwise the kernel could reuse the number and
    // the destructor would shut down an unrelated descriptor.
    std::erase(open_, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Fills `into` up to `size` bytes in total and never reads past them, so the next frame's bytes
  // stay in the socket. A size of zero succeeds without reading, which empty payloads rely on.
  bool read_exactly(H2Peer& peer, std::string& into, std::size_t size) {
    while (into.size() < size) {
      char buffer[16384];
      const long n = peer.read(buffer, std::min(sizeof buffer, size - into.size()));
      if (n <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void converse(H2Peer& peer) {
    if (!peer.write(h2::frame(h2::kSettings, 0, 0, {}))) return;
    std::string preface;
    // The client's fixed 24-byte preface is skipped, not compared.
    if (!read_exactly(peer, preface, 24)) return;
    while (!peer.closed()) {
      std::string head;
      if (!read_exactly(peer, head, 9)) return;
      // The cast to unsigned char matters where char is signed: 0x80 would otherwise widen to
      // 0xffffff80 and spoil the length or the stream id.
      const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
      const std::size_t size = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      const std::uint8_t type = static_cast<std::uint8_t>(byte(3));
      const std::uint8_t flags = static_cast<std::uint8_t>(byte(4));
      const std::uint32_t stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffff;
      std::string payload;
      if (!read_exactly(peer, payload, size)) return;
      // Acknowledgements are not answered, or the two sides could acknowledge each other without
      // end.
      if (type == h2::kSettings && !(flags & h2::kAck)) {
        if (!peer.write(h2::frame(h2::kSettings, h2::kAck, 0, {}))) return;
      } else if (type == h2::kPing && !(flags & h2::kAck)) {
        // A PING's acknowledgement must carry the same payload, by which the client recognises it.
        if (!peer.write(h2::frame(h2::kPing, h2::kAck, 0, payload))) return;
      } else if (type == h2::kHeaders) {
        Script script;
        {
          const std::lock_guard lock(mutex_);
          script = script_;
          ++streams_;
        }
        // Called on a copy and without the lock, so a script may itself call play() or streams().
        // Until it returns, no further frame on this connection is read, so PINGs and other
        // streams wait.
        script(peer, stream);
      }
    }
  }

  Script script_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int accepted_ = 0;
  int streams_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

}  // namespace quib::grpc::test_support
