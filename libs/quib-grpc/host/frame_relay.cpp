// The relay of one connection (frame_relay.hpp). One thread moves both directions through two
// fixed buffers: what it reads is written on as pieces of the buffer it was read into (one
// writev a read, most often), with the relay's own frames as extra pieces between them, so no
// frame costs an allocation. It parses the server's bytes a whole frame at a time (a frame
// fits the buffer: gRPC takes none larger than 16 KiB), and gRPC's as they pass, for their
// frame boundaries and the streams they open. It does not decode headers; the trailers it
// writes are HPACK literals without indexing, which leave both sides' tables as they were.
#include "frame_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quib::grpc::host {
namespace {

using Clock = std::chrono::steady_clock;

// A connect and a TLS handshake each take at most this, as gRPC's own connect did.
constexpr auto kDialLimit = std::chrono::seconds(20);
constexpr std::size_t kBuffer = 256 * 1024;

enum FrameType : std::uint8_t {
  kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7, kWindowUpdate = 8, kContinuation = 9,
};
enum FrameFlag : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20 };
constexpr std::uint32_t kProtocolError = 1;
constexpr std::uint32_t kCancel = 8;

constexpr int kInternal = 13;
constexpr int kResourceExhausted = 8;
constexpr int kUnavailable = 14;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::uint32_t be24(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}
std::uint32_t be32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream & 0x7fffffff);
}

void hpack_int(std::string& out, std::size_t value) {
  if (value < 127) {
    out.push_back(static_cast<char>(value));
    return;
  }
  out.push_back(static_cast<char>(127));
  value -= 127;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) + 128));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}
// A literal field without indexing, its name new, neither string Huffman coded.
void hpack_field(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('\0');
  hpack_int(out, name.size());
  out.append(name);
  hpack_int(out, value.size());
  out.append(value);
}

// grpc-message is percent-encoded: what is not printable ASCII, and '%' itself.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '%') {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// The fields that end a call as failed: the response head first when the server sent none.
std::string failure_fields(bool with_head, int code, std::string_view text) {
  std::string out;
  if (with_head) {
    hpack_field(out, ":status", "200");
    hpack_field(out, "content-type", "application/grpc");
  }
  hpack_field(out, "grpc-status", std::to_string(code));
  hpack_field(out, "grpc-message", percent_encoded(text));
  return out;
}

struct Failure {
  int code = 0;
  std::string text;
};

// Where one stream's DATA stands in its messages: inside a 5-byte prefix (`have` of it read) or
// inside a message's bytes (`left` to come).
struct Stream {
  bool head = false;  // a header block came from the server (or was given to gRPC for it)
  bool dead = false;  // failed by the relay: what the server sends on it goes no further
  std::uint8_t have = 0;
  char prefix[5] = {};
  std::uint64_t left = 0;
};

// The end of a connection that was never made, or the server's bytes' reading: what a call
// fails with (and which calls).
std::string ssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection closed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool is_address(const std::string& host) {
  unsigned char scratch[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// The client side of TLS as the copy makes it for HTTP: "h2" offered alone, the given roots
// (or none checked), the client identity, and the server name.
struct TlsFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

SSL_CTX* tls_context(const RelayTarget& target, std::string& error) {
  std::unique_ptr<SSL_CTX, TlsFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    error = "the TLS library could not start: " + ssl_error_text();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context.get(), kH2, sizeof kH2);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const auto pem_items = [](const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return bio;
  };
  if (target.validate) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    auto bio = pem_items(target.roots);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!target.key.empty()) {
    auto chain = pem_items(target.chain);
    X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    bool loaded = leaf != nullptr && SSL_CTX_use_certificate(context.get(), leaf) == 1;
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(context.get(), extra) != 1) X509_free(extra);  // taken on success
    }
    ERR_clear_error();
    auto key_bio = pem_items(target.key);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    loaded = loaded && key != nullptr && SSL_CTX_use_PrivateKey(context.get(), key) == 1;
    EVP_PKEY_free(key);
    if (!loaded) {
      error = "the client certificate did not load: " + ssl_error_text();
      return nullptr;
    }
  }
  return context.release();
}

}  // namespace

// Both directions of one connection, on the relay's thread alone.
class FrameRelay::Pump {
 public:
  Pump(FrameRelay& owner, int grpc) : owner_(owner), target_(owner.target_), grpc_(grpc), wake_(owner.wake_) {
    limit_ = target_.max_message_size >= static_cast<std::uint64_t>(INT_MAX) ? UINT64_MAX : target_.max_message_size;
  }
  ~Pump() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (server_ >= 0) ::close(server_);
  }

  // Dials and, for TLS, shakes hands: the error's text when it failed, nothing when stopped.
  bool dial(std::string& error) {
    const auto until = Clock::now() + kDialLimit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(target_.host.c_str(), target_.port.c_str(), &hints, &found); failed != 0) {
      error = "failed to resolve " + where() + ": " + ::gai_strerror(failed);
      return false;
    }
    std::string last = "no address";
    for (addrinfo* at = found; at != nullptr && server_ < 0; at = at->ai_next) {
      const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
        last = std::strerror(errno);
        ::close(fd);
        continue;
      }
      const int waited = wait_for(fd, POLLOUT, until);
      int failure = 0;
      socklen_t size = sizeof failure;
      if (waited <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
        last = waited == 0 ? "timed out" : std::strerror(failure);
        ::close(fd);
        if (waited < 0) {
          ::freeaddrinfo(found);
          return false;  // stopped: no error to give
        }
        continue;
      }
      server_ = fd;
    }
    ::freeaddrinfo(found);
    if (server_ < 0) {
      error = "failed to connect to " + where() + ": " + last;
      return false;
    }
    const int one = 1;
    ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!target_.tls) return true;
    context_ = tls_context(target_, error);
    if (!context_) return false;
    ssl_ = SSL_new(context_);
    if (!ssl_ || SSL_set_fd(ssl_, server_) != 1) {
      error = "the TLS library could not start: " + ssl_error_text();
      return false;
    }
    if (!is_address(target_.host)) SSL_set_tlsext_host_name(ssl_, target_.host.c_str());
    if (target_.validate) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (is_address(target_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
      }
    }
    while (true) {
      const int done = SSL_connect(ssl_);
      if (done == 1) break;
      const int why = SSL_get_error(ssl_, done);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        const long verified = SSL_get_verify_result(ssl_);
        error = "the TLS handshake with " + where() + " failed: " +
                (verified != X509_V_OK ? std::string(X509_verify_cert_error_string(verified)) : ssl_error_text());
        return false;
      }
      const int waited = wait_for(server_, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until);
      if (waited < 0) return false;
      if (waited == 0) {
        error = "the TLS handshake with " + where() + " timed out";
        return false;
      }
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    if (std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2") {
      error = "the TLS server at " + where() + " did not agree to HTTP/2 (ALPN h2)";
      return false;
    }
    return true;
  }

  // Carries both directions until the server's side and gRPC's have both ended, or a stop.
  void carry() {
    while (true) {
      grpc_events_ = server_events_ = 0;
      bool moved = true;
      while (moved) {
        moved = false;
        moved |= carry_down();
        moved |= carry_up();
      }
      if (!grpc_open_) return;  // gRPC let go: nobody is left to tell
      if (!step_poll()) return;
    }
  }

  // The connection was never made: every stream gRPC opens on it fails with `error`, the relay
  // playing a server that answers nothing else, until gRPC lets go.
  void refuse(std::string error) {
    server_open_ = false;
    refusal_ = Failure{kUnavailable, std::move(error)};
    std::string settings;
    frame_head(settings, 0, kSettings, 0, 0);
    down_.add(settings);
    carry();
  }

 private:
  // ---- the pipes ----

  // Bytes read into `buffer` and what goes on from them: ranges of the buffer and the relay's
  // own bytes (in `extra`), in order. Read again once all of it is written.
  struct Pipe {
    std::vector<char> buffer = std::vector<char>(kBuffer);
    std::size_t end = 0;     // read
    std::size_t parsed = 0;  // of it, gone into pieces (or dropped)
    struct Piece {
      bool extra;
      std::size_t at;
      std::size_t size;
    };
    std::vector<Piece> pieces;
    std::size_t next = 0;  // the first piece not wholly written
    std::size_t done = 0;  // of it, the bytes written
    std::string extra;

    bool pending() const { return next < pieces.size(); }
    void pass(std::size_t at, std::size_t size) {
      if (size == 0) return;
      if (!pieces.empty() && !pieces.back().extra && pieces.back().at + pieces.back().size == at) {
        pieces.back().size += size;
      } else {
        pieces.push_back({false, at, size});
      }
    }
    void add(std::string_view bytes) {
      if (bytes.empty()) return;
      pieces.push_back({true, extra.size(), bytes.size()});
      extra.append(bytes);
    }
    const char* data_of(const Piece& piece) const {
      return piece.extra ? extra.data() + piece.at : buffer.data() + piece.at;
    }
    // All written: the unparsed rest moves to the front, room for the next read.
    void reset() {
      pieces.clear();
      next = done = 0;
      extra.clear();
      if (parsed > 0) {
        std::memmove(buffer.data(), buffer.data() + parsed, end - parsed);
        end -= parsed;
        parsed = 0;
      }
    }
    void wrote(std::size_t bytes) {
      while (bytes > 0 && next < pieces.size()) {
        const std::size_t left = pieces[next].size - done;
        if (bytes < left) {
          done += bytes;
          return;
        }
        bytes -= left;
        ++next;
        done = 0;
      }
    }
    int iovecs(iovec* out, int most) const {
      int count = 0;
      for (std::size_t i = next; i < pieces.size() && count < most; ++i, ++count) {
        const std::size_t skip = i == next ? done : 0;
        out[count].iov_base = const_cast<char*>(data_of(pieces[i]) + skip);
        out[count].iov_len = pieces[i].size - skip;
      }
      return count;
    }
  };

  // ---- the server's bytes, towards gRPC ----

  bool carry_down() {
    bool moved = false;
    if (down_.pending()) {
      moved |= write_grpc();
      if (down_.pending()) return moved;
    }
    if (!grpc_open_) return moved;
    down_.reset();
    if (server_open_ && !closing_ && server_drained_) {
      server_events_ |= POLLIN;  // the last read emptied the socket: the poll says when more came
    } else if (server_open_ && !closing_) {
      const long got = read_server(down_.buffer.data() + down_.end, down_.buffer.size() - down_.end);
      if (got > 0) {
        down_.end += static_cast<std::size_t>(got);
        parse_down();
        if (down_.pending()) write_grpc();  // on at once, not after another round of reads
        moved = true;
      } else if (got == 0) {
        server_open_ = false;
        moved = true;
      }
    }
    if ((!server_open_ || (closing_ && in_block_)) && !down_closed_ && !refusal_) {
      // What is left of a frame cut by the server's end goes as it is; gRPC sees the cut.
      down_.pass(down_.parsed, down_.end - down_.parsed);
      down_.parsed = down_.end;
      if (down_.pending()) return true;
      ::shutdown(grpc_, SHUT_WR);
      down_closed_ = true;
      owner_.end();
      moved = true;
    }
    return moved;
  }

  bool write_grpc() {
    iovec parts[64];
    const int count = down_.iovecs(parts, 64);
    const ssize_t wrote = ::writev(grpc_, parts, count);
    if (wrote > 0) {
      down_.wrote(static_cast<std::size_t>(wrote));
      return true;
    }
    if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
      grpc_events_ |= POLLOUT;
      return false;
    }
    grpc_open_ = false;  // gRPC let go of its end
    return true;
  }

  // Whole frames, each given on, changed or dropped; a frame larger than the buffer (which gRPC
  // refuses) goes on unread.
  void parse_down() {
    while (true) {
      if (raw_left_ > 0) {
        const std::size_t take = std::min<std::size_t>(raw_left_, down_.end - down_.parsed);
        if (long_.id != 0) {
          read_long_data(down_.parsed, take);
        } else {
          down_.pass(down_.parsed, take);
        }
        down_.parsed += take;
        raw_left_ -= take;
        if (raw_left_ > 0) return;
        if (long_.id != 0) end_long_data();
        continue;
      }
      if (refusal_ || closing_) {  // nothing more of the server's goes on
        down_.parsed = down_.end;
        return;
      }
      const std::size_t available = down_.end - down_.parsed;
      if (available < 9) return;
      const char* head = down_.buffer.data() + down_.parsed;
      const std::size_t length = be24(head);
      if (9 + length > down_.buffer.size()) {
        if (available < 10) return;  // a padded DATA frame's pad length comes first
        if (!begin_long_data(down_.parsed, length)) continue;
        if (long_.id == 0) down_.pass(down_.parsed, 9);
        down_.parsed += 9;
        raw_left_ = length;
        continue;
      }
      if (available < 9 + length) return;
      server_frame(down_.parsed, length);
      down_.parsed += 9 + length;
    }
  }

  // A DATA frame larger than the buffer (gRPC advertises frames of up to 4 MiB) is read as it
  // passes and given to gRPC as DATA frames of its own, one a read, so that a message that
  // fails is cut out as in a whole frame; its END_STREAM waits for the frame's end to show
  // whether the last message came whole. Its padding goes no further (the connection's window
  // is given back for it). False when the frame ended the connection.
  bool begin_long_data(std::size_t at, std::size_t length) {
    char* head = down_.buffer.data() + at;
    const auto flags = static_cast<std::uint8_t>(head[4]);
    const std::uint32_t id = be32(head + 5) & 0x7fffffff;
    if (static_cast<std::uint8_t>(head[3]) != kData || in_block_) return true;
    auto found = streams_.find(id);
    if (found == streams_.end() || found->second.dead) return true;
    std::size_t pad = 0;
    if ((flags & kPadded) != 0) {
      pad = static_cast<std::uint8_t>(head[9]);
      if (pad >= length) {
        connection_error(fmt_padding("DATA", pad, length));
        return false;
      }
    }
    if (!found->second.head) give_head(id, found->second);
    const std::size_t first = (flags & kPadded) != 0 ? 1 : 0;
    long_ = LongData{id, (flags & kEndStream) != 0, first, length - first - pad, false};
    return true;
  }

  void read_long_data(std::size_t at, std::size_t size) {
    const std::size_t skip = std::min<std::size_t>(long_.skip, size);
    long_.skip -= skip;
    const std::size_t data = static_cast<std::size_t>(std::min<std::uint64_t>(long_.data_left, size - skip));
    long_.data_left -= data;
    owed_window_ += size - data;  // the pad length and the padding
    if (data == 0) return;
    if (long_.failed) {
      owed_window_ += data;
      return;
    }
    Stream& stream = streams_.at(long_.id);
    std::size_t good = data;
    auto failure = scan(stream, down_.buffer.data() + at + skip, data, good);
    if (good > 0) {
      std::string frame;
      frame_head(frame, good, kData, 0, long_.id);
      down_.add(frame);
      down_.pass(at + skip, good);
    }
    if (!failure) return;
    owed_window_ += data - good;
    long_.failed = true;
    fail_stream(long_.id, stream, *failure, !long_.end_stream);
  }

  // The frame's end: the stream's, if it carried END_STREAM.
  void end_long_data() {
    const LongData done = std::exchange(long_, LongData{});
    Stream& stream = streams_.at(done.id);
    if (done.failed) {
      if (done.end_stream) streams_.erase(done.id);
      return;
    }
    if (!done.end_stream) return;
    const auto cut = cut_short(stream);
    streams_.erase(done.id);
    if (cut) return add_trailers(done.id, false, *cut);
    std::string frame;
    frame_head(frame, 0, kData, kEndStream, done.id);
    down_.add(frame);
  }

  // A message ahead of the response head: gRPC 1.51 drops it when the call then fails. It gets
  // a head of no fields first, so the message goes to the call before its end.
  void give_head(std::uint32_t id, Stream& stream) {
    std::string fields;
    hpack_field(fields, ":status", "200");
    hpack_field(fields, "content-type", "application/grpc");
    std::string frame;
    frame_head(frame, fields.size(), kHeaders, kEndHeaders, id);
    down_.add(frame + fields);
    stream.head = true;
  }

  void server_frame(std::size_t at, std::size_t length) {
    char* head = down_.buffer.data() + at;
    const auto type = static_cast<std::uint8_t>(head[3]);
    const auto flags = static_cast<std::uint8_t>(head[4]);
    const std::uint32_t id = be32(head + 5) & 0x7fffffff;
    const char* payload = head + 9;
    auto found = id == 0 ? streams_.end() : streams_.find(id);
    Stream* stream = found == streams_.end() ? nullptr : &found->second;
    switch (type) {
      case kData: {
        std::size_t pad = 0;
        if ((flags & kPadded) != 0) {
          pad = length == 0 ? 1 : static_cast<std::uint8_t>(payload[0]);
          if (pad >= length) {
            return connection_error(fmt_padding("DATA", pad, length));
          }
        }
        if (stream == nullptr || in_block_) return down_.pass(at, 9 + length);
        if (stream->dead) {
          owed_window_ += length;
          return;
        }
        if (!stream->head) give_head(id, *stream);
        const std::size_t first = (flags & kPadded) != 0 ? 1 : 0;
        const std::size_t size = length - first - pad;
        std::size_t good = 0;  // the data before a message that fails
        if (auto failure = scan(*stream, payload + first, size, good)) {
          if (good > 0) {
            std::string frame;
            frame_head(frame, good, kData, 0, id);
            down_.add(frame);
            down_.pass(at + 9 + first, good);
          }
          owed_window_ += length - good;
          const bool ended = (flags & kEndStream) != 0;
          fail_stream(id, *stream, *failure, !ended);
          if (ended) streams_.erase(id);
          return;
        }
        if ((flags & kEndStream) == 0) return down_.pass(at, 9 + length);
        auto cut = cut_short(*stream);
        streams_.erase(id);
        if (!cut) return down_.pass(at, 9 + length);
        // The stream ends with its last message cut: gRPC would drop it and end the call well.
        head[4] = static_cast<char>(flags & ~kEndStream);
        down_.pass(at, 9 + length);
        add_trailers(id, false, *cut);
        return;
      }
      case kHeaders: {
        if ((flags & kPadded) != 0) {
          const std::size_t priority = (flags & kPriority) != 0 ? 5 : 0;
          const std::size_t pad = length == 0 ? 1 : static_cast<std::uint8_t>(payload[0]);
          if (1 + priority + pad > length) return connection_error(fmt_padding("HEADERS", pad, length));
        }
        in_block_ = (flags & kEndHeaders) == 0;
        if (stream != nullptr && !stream->dead) {
          std::optional<Failure> cut;
          if ((flags & kEndStream) != 0 && stream->head) cut = cut_short(*stream);
          stream->head = true;
          if ((flags & kEndStream) != 0) streams_.erase(id);
          if (cut) {
            // The server's trailers, and after them in the same block the relay's, which gRPC
            // takes over the server's status.
            append_ = failure_fields(false, cut->code, cut->text);
            if (!in_block_) return append_to_block(at, length, flags);
          }
        } else if (stream != nullptr && (flags & kEndStream) != 0) {
          streams_.erase(id);
        }
        return down_.pass(at, 9 + length);
      }
      case kContinuation:
        if ((flags & kEndHeaders) != 0) {
          in_block_ = false;
          if (!append_.empty()) return append_to_block(at, length, flags);
        }
        return down_.pass(at, 9 + length);
      case kRstStream:
        if (stream != nullptr) streams_.erase(id);
        return down_.pass(at, 9 + length);
      case kGoaway:
        // The server takes no new stream here: the next call dials again, as a channel that
        // dialled itself would.
        owner_.end();
        return down_.pass(at, 9 + length);
      default: return down_.pass(at, 9 + length);
    }
  }

  static std::string fmt_padding(std::string_view type, std::size_t pad, std::size_t length) {
    return "The server sent " + std::string(type) + " whose padding (" + std::to_string(pad) +
           " bytes) is longer than the frame (" + std::to_string(length) + " bytes), a PROTOCOL_ERROR";
  }

  // The stream's messages in `size` bytes of its DATA: a failure at the first message whose
  // prefix is not to be taken, `good` the bytes before that prefix began in this frame.
  std::optional<Failure> scan(Stream& stream, const char* data, std::size_t size, std::size_t& good) {
    std::size_t at = 0;
    std::size_t prefix_began = 0;
    while (at < size) {
      if (stream.left > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(stream.left, size - at));
        stream.left -= take;
        at += take;
        continue;
      }
      if (stream.have == 0) prefix_began = at;
      const std::size_t take = std::min<std::size_t>(5 - stream.have, size - at);
      std::memcpy(stream.prefix + stream.have, data + at, take);
      stream.have = static_cast<std::uint8_t>(stream.have + take);
      at += take;
      if (stream.have < 5) break;
      stream.have = 0;
      const auto flag = static_cast<std::uint8_t>(stream.prefix[0]);
      const std::uint32_t announced = be32(stream.prefix + 1);
      if (flag > 1) {
        good = prefix_began;
        return Failure{kInternal, "The server sent a message whose compressed-flag byte is " + std::to_string(flag) +
                                      " (0 and 1 are the only values)"};
      }
      if (announced > limit_) {
        good = prefix_began;
        // gRPC's own words for it, which it says only once the whole message has come.
        return Failure{kResourceExhausted, "Received message larger than max (" + std::to_string(announced) + " vs. " +
                                               std::to_string(limit_) + ")"};
      }
      stream.left = announced;
    }
    return std::nullopt;
  }

  static std::optional<Failure> cut_short(const Stream& stream) {
    if (stream.have > 0) {
      return Failure{kInternal, "The stream ended inside a message's 5-byte header (" + std::to_string(stream.have) +
                                    " of its bytes came)"};
    }
    if (stream.left > 0) {
      return Failure{kInternal, "The stream ended " + std::to_string(stream.left) + " bytes short of its last message"};
    }
    return std::nullopt;
  }

  // The server's end of a block, with the relay's fields after its own (padding dropped).
  void append_to_block(std::size_t at, std::size_t length, std::uint8_t flags) {
    const char* payload = down_.buffer.data() + at + 9;
    std::size_t begin = 0;
    std::size_t pad = 0;
    if (static_cast<std::uint8_t>(down_.buffer[at + 3]) == kHeaders && (flags & kPadded) != 0) {
      pad = static_cast<std::uint8_t>(payload[0]);
      begin = 1;
    }
    std::uint8_t kept = flags & static_cast<std::uint8_t>(~kPadded);
    if ((flags & kPriority) != 0 && static_cast<std::uint8_t>(down_.buffer[at + 3]) == kHeaders) {
      kept = kept & static_cast<std::uint8_t>(~kPriority);
      begin += 5;
    }
    const std::size_t fragment = length - begin - pad;
    std::string head;
    frame_head(head, fragment + append_.size(), static_cast<std::uint8_t>(down_.buffer[at + 3]), kept,
               be32(down_.buffer.data() + at + 5));
    down_.add(head);
    down_.pass(at + 9 + begin, fragment);
    down_.add(append_);
    append_.clear();
  }

  // The call on `id` fails: its end goes to gRPC, and (`reset`) the server is told to stop.
  void fail_stream(std::uint32_t id, Stream& stream, const Failure& failure, bool reset) {
    add_trailers(id, !stream.head, failure);
    stream.head = true;
    stream.dead = true;
    if (reset) {
      std::string frame;
      frame_head(frame, 4, kRstStream, 0, id);
      put32(frame, kCancel);
      up_inject_ += frame;
    }
  }

  void add_trailers(std::uint32_t id, bool with_head, const Failure& failure) {
    const std::string fields = failure_fields(with_head, failure.code, failure.text);
    std::string frame;
    frame_head(frame, fields.size(), kHeaders, kEndHeaders | kEndStream, id);
    down_.add(frame + fields);
  }

  // A frame the connection cannot go on after: its calls fail saying so, and both sides get a
  // GOAWAY (PROTOCOL_ERROR). gRPC's side stays open for gRPC to close: closed at once, a call
  // that writes may meet the close before it reads its end.
  void connection_error(const std::string& text) {
    if (!in_block_) {
      for (auto& [id, stream] : streams_) {
        if (!stream.dead) add_trailers(id, !stream.head, Failure{kInternal, text});
      }
    }
    streams_.clear();
    const auto goaway = [](std::uint32_t last) {
      std::string frame;
      frame_head(frame, 8, kGoaway, 0, 0);
      put32(frame, last);
      put32(frame, kProtocolError);
      return frame;
    };
    up_inject_ += goaway(0);  // the server opened no stream
    if (!in_block_) down_.add(goaway(last_opened_));
    closing_ = true;  // nothing more of the server's is read
    owner_.end();
  }

  // ---- gRPC's bytes, towards the server ----

  bool carry_up() {
    bool moved = false;
    if (up_.pending()) {
      moved |= write_server();
      if (up_.pending()) return moved;
    }
    up_.reset();
    if (at_boundary() && (owed_window_ > 0 || !up_inject_.empty())) {
      inject_up();
      if (up_.pending()) return true;
    }
    if (!grpc_open_) return moved;
    if (grpc_drained_) {
      grpc_events_ |= POLLIN;
      return moved;
    }
    const std::size_t room = up_.buffer.size() - up_.end;
    const ssize_t got = ::read(grpc_, up_.buffer.data() + up_.end, room);
    if (got > 0) {
      const std::size_t from = up_.end;
      up_.end += static_cast<std::size_t>(got);
      // A stream socket reads short only once it is empty.
      grpc_drained_ = static_cast<std::size_t>(got) < room;
      parse_up(from);
      if (up_.pending()) write_server();
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      grpc_drained_ = errno == EAGAIN;
      grpc_events_ |= POLLIN;
      return moved;
    }
    grpc_open_ = false;
    return true;
  }

  bool at_boundary() const { return preface_left_ == 0 && head_have_ == 0 && frame_left_ == 0; }
  bool server_usable() const { return server_ >= 0 && !refusal_ && !server_write_failed_; }

  // The relay's frames for the server go next: the window it owes first.
  void inject_up() {
    while (owed_window_ > 0) {
      const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(owed_window_, 0x7fffffff));
      std::string frame;
      frame_head(frame, 4, kWindowUpdate, 0, 0);
      put32(frame, step);
      up_.add(frame);
      owed_window_ -= step;
    }
    up_.add(up_inject_);
    up_inject_.clear();
    if (!server_usable()) up_.next = up_.pieces.size();
  }

  // Passes gRPC's bytes on as they come, noting frame boundaries and the streams gRPC opens; the
  // relay's own frames go in at a boundary.
  void parse_up(std::size_t from) {
    std::size_t at = from;
    std::size_t run = from;  // the start of bytes not yet given on
    const auto give = [&](std::size_t upto) {
      if (server_usable()) up_.pass(run, upto - run);
      run = upto;
    };
    while (at < up_.end) {
      if (preface_left_ > 0) {
        const std::size_t take = std::min<std::size_t>(preface_left_, up_.end - at);
        preface_left_ -= take;
        at += take;
        continue;
      }
      if (frame_left_ > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, up_.end - at));
        if (ping_left_ > 0) {
          const std::size_t copy = std::min<std::size_t>(take, ping_left_);
          ping_.append(up_.buffer.data() + at, copy);
          ping_left_ -= copy;
        }
        frame_left_ -= take;
        at += take;
        if (frame_left_ == 0) client_frame_done();
        continue;
      }
      if (!up_inject_.empty() || owed_window_ > 0) {
        give(at);
        inject_up();
      }
      const std::size_t take = std::min<std::size_t>(9 - head_have_, up_.end - at);
      std::memcpy(client_head_ + head_have_, up_.buffer.data() + at, take);
      head_have_ += take;
      at += take;
      if (head_have_ < 9) break;
      head_have_ = 0;
      frame_left_ = be24(client_head_);
      ping_.clear();
      ping_left_ = refusal_ && static_cast<std::uint8_t>(client_head_[3]) == kPing ? std::min<std::uint64_t>(frame_left_, 8) : 0;
      client_frame_begun();
      if (frame_left_ == 0) client_frame_done();
    }
    give(at);
    up_.parsed = up_.end;
  }

  void client_frame_begun() {
    const auto type = static_cast<std::uint8_t>(client_head_[3]);
    const std::uint32_t id = be32(client_head_ + 5) & 0x7fffffff;
    if (type == kHeaders && id > last_opened_) {
      last_opened_ = id;
      if (refusal_) {
        add_trailers(id, true, *refusal_);
      } else {
        streams_.try_emplace(id);
      }
    } else if (type == kRstStream && id != 0) {
      streams_.erase(id);
    }
  }

  // For a connection never made: gRPC's SETTINGS and PINGs are answered, as a server would.
  void client_frame_done() {
    if (!refusal_) return;
    const auto type = static_cast<std::uint8_t>(client_head_[3]);
    const auto flags = static_cast<std::uint8_t>(client_head_[4]);
    if ((flags & kAck) != 0) return;
    std::string frame;
    if (type == kSettings) {
      frame_head(frame, 0, kSettings, kAck, 0);
    } else if (type == kPing && ping_.size() == 8) {
      frame_head(frame, 8, kPing, kAck, 0);
      frame += ping_;
    }
    down_.add(frame);
  }

  // ---- the server's socket, plain or TLS ----

  // Bytes read; 0 at its end (or an error); -1 when it would wait.
  long read_server(char* into, std::size_t size) {
    if (ssl_ == nullptr) {
      const ssize_t got = ::recv(server_, into, size, 0);
      if (got > 0) server_drained_ = static_cast<std::size_t>(got) < size;
      if (got >= 0) return got;
      if (errno == EAGAIN || errno == EINTR) {
        server_drained_ = errno == EAGAIN;
        server_events_ |= POLLIN;
        return -1;
      }
      return 0;
    }
    const int got = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (got > 0) return got;
    const int why = SSL_get_error(ssl_, got);
    if (why == SSL_ERROR_WANT_READ) {
      server_drained_ = true;
      server_events_ |= POLLIN;
      return -1;
    }
    if (why == SSL_ERROR_WANT_WRITE) {
      server_events_ |= POLLOUT;
      return -1;
    }
    ERR_clear_error();
    return 0;
  }

  bool write_server() {
    if (!server_usable()) {
      up_.next = up_.pieces.size();  // nobody to write to: it goes nowhere
      return true;
    }
    if (ssl_ == nullptr) {
      iovec parts[64];
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(up_.iovecs(parts, 64));
      const ssize_t wrote = ::sendmsg(server_, &message, MSG_NOSIGNAL);
      if (wrote > 0) {
        up_.wrote(static_cast<std::size_t>(wrote));
        return true;
      }
      if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
        server_events_ |= POLLOUT;
        return false;
      }
      server_write_failed_ = true;
      return true;
    }
    bool moved = false;
    while (up_.pending()) {
      const auto& piece = up_.pieces[up_.next];
      const int wrote = SSL_write(ssl_, up_.data_of(piece) + up_.done,
                                  static_cast<int>(std::min<std::size_t>(piece.size - up_.done, INT_MAX)));
      if (wrote > 0) {
        up_.wrote(static_cast<std::size_t>(wrote));
        moved = true;
        continue;
      }
      const int why = SSL_get_error(ssl_, wrote);
      if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) {
        server_events_ |= why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return moved;
      }
      ERR_clear_error();
      server_write_failed_ = true;
      return true;
    }
    return moved;
  }

  // Waits on what the last round found blocked; false on the stop.
  bool step_poll() {
    pollfd fds[3] = {{wake_, POLLIN, 0}, {grpc_, grpc_events_, 0}, {server_, server_events_, 0}};
    const nfds_t count = server_ >= 0 && server_events_ != 0 ? 3 : 2;
    while (::poll(fds, count, -1) < 0) {
      if (errno != EINTR) return false;
    }
    if (fds[0].revents != 0) return false;
    // A hang-up or an error shows as readable or writable to the next attempt.
    if (fds[1].revents != 0) grpc_drained_ = false;
    if (count == 3 && fds[2].revents != 0) server_drained_ = false;
    return true;
  }

  // `fd` ready for `events` before `until`: 1; 0 at the limit; -1 on the stop or gRPC's end.
  int wait_for(int fd, short events, Clock::time_point until) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd fds[3] = {{fd, events, 0}, {wake_, POLLIN, 0}, {grpc_, 0, 0}};
      const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0 || fds[2].revents != 0) return -1;
      if (fds[0].revents != 0) return 1;
    }
  }

  std::string where() const { return target_.host + ":" + target_.port; }

  FrameRelay& owner_;
  const RelayTarget& target_;
  const int grpc_;
  const int wake_;
  int server_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::uint64_t limit_ = UINT64_MAX;

  Pipe down_;  // server to gRPC
  Pipe up_;    // gRPC to server
  short grpc_events_ = 0;
  short server_events_ = 0;
  // The last read found the socket empty: it is read again once the poll says it is readable.
  bool grpc_drained_ = false;
  bool server_drained_ = false;
  bool grpc_open_ = true;
  bool server_open_ = true;
  bool down_closed_ = false;
  bool server_write_failed_ = false;
  bool closing_ = false;      // a connection error: the GOAWAY, then the end
  std::optional<Failure> refusal_;  // the connection was never made

  std::unordered_map<std::uint32_t, Stream> streams_;  // the streams gRPC opened, until they end
  std::uint32_t last_opened_ = 0;
  std::uint64_t raw_left_ = 0;  // of a frame too large to parse, the bytes still to pass
  struct LongData {
    std::uint32_t id = 0;  // none: the frame passes unread
    bool end_stream = false;
    std::size_t skip = 0;  // the pad length's byte
    std::uint64_t data_left = 0;
    bool failed = false;  // the rest is dropped
  };
  LongData long_;  // the DATA frame larger than the buffer under way
  bool in_block_ = false;       // inside a header block the server has not ended
  std::string append_;          // fields for the end of the block under way
  std::uint64_t owed_window_ = 0;  // the connection window of DATA the relay dropped
  std::string up_inject_;          // the relay's frames for the server, at the next boundary

  std::size_t preface_left_ = kPreface.size();
  char client_head_[9] = {};
  std::size_t head_have_ = 0;
  std::uint64_t frame_left_ = 0;
  std::string ping_;
  std::size_t ping_left_ = 0;
};

std::unique_ptr<FrameRelay> FrameRelay::start(RelayTarget target, int& grpc_end, std::string& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  // Room for a few of gRPC's writes in each direction, so neither side waits on the other for
  // every 200 KiB (the default) of a large message.
  for (const int end : pair) {
    const int room = 1 << 20;
    ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  std::unique_ptr<FrameRelay> relay(new FrameRelay(std::move(target)));
  relay->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (relay->wake_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  const int own = pair[1];
  relay->thread_ = std::thread([raw = relay.get(), own] { raw->run(own); });
  grpc_end = pair[0];
  return relay;
}

FrameRelay::FrameRelay(RelayTarget target) : target_(std::move(target)) {}

FrameRelay::~FrameRelay() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

void Reach::when_known(std::function<void(bool)> then) {
  std::unique_lock lock(mutex_);
  if (!known_) {
    waiting_.push_back(std::move(then));
    return;
  }
  const bool reached = reached_;
  lock.unlock();
  then(reached);
}

void Reach::known(bool reached) {
  std::unique_lock lock(mutex_);
  reached_ = reached;
  // What is given while these run waits behind them, so the order holds.
  while (!waiting_.empty()) {
    auto ready = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    for (auto& then : ready) then(reached);
    lock.lock();
  }
  known_ = true;
}

bool FrameRelay::claim() {
  const std::lock_guard lock(mutex_);
  return !ended_;
}

void FrameRelay::end() {
  const std::lock_guard lock(mutex_);
  ended_ = true;
}

void FrameRelay::run(int own_end) {
  {
    Pump pump(*this, own_end);
    std::string error;
    if (pump.dial(error)) {
      reach_->known(true);
      pump.carry();
    } else {
      end();
      // Told before the refusal reaches gRPC, so a call's writes are told of before its end.
      reach_->known(false);
      if (!error.empty()) pump.refuse(std::move(error));
    }
  }
  end();
  ::close(own_end);
  finished_.store(true, std::memory_order_release);
}

}  // namespace quib::grpc::host
