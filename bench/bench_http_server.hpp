// A minimal HTTP/1.1 server for the send benchmarks: one thread per connection, one response
// per connection, then close. "/small" answers 13 bytes; "/bytes/N" streams N bytes from a
// static buffer, so the server costs little next to the clients it serves; "/gzip/N" answers
// the gzip form of N bytes of text (compressed once per size).
#pragma once

#include <arpa/inet.h>
#include <zlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quib::bench {

// Serves canned responses on a loopback port for as long as the object lives. The constructor
// binds, learns its port and only then starts the accept thread, so port() and url() work once it
// returns. The accept loop gives each connection to a detached thread running serve(), which is
// static and receives just the descriptor, so it does not depend on the object's lifetime. serve()
// reads the request head, chooses the body by path prefix and closes the descriptor itself. Gzip
// bodies are cached for the whole process, not per server.
class BenchHttpServer {
 public:
  BenchHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Zero-initialised, so the port stays 0 and the kernel picks a free one; getsockname() below
    // reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BenchHttpServer() {
    // Set before shutdown() wakes the blocked accept(), so the loop finds the flag and ends, and
    // join() returns.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  // The accept thread holds `this`, so the object must stay where it was built.
  BenchHttpServer(const BenchHttpServer&) = delete;
  BenchHttpServer& operator=(const BenchHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::thread([connection] { serve(connection); }).detach();
    }
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // N bytes of repeating text, gzip-compressed.
  static const std::string& gzip_of(std::uint64_t size) {
    static std::mutex mutex;
    static std::map<std::uint64_t, std::string> made;
    // Held while compressing, so a second request for the same size waits and then finds it made.
    // The returned reference outlives the lock: map nodes do not move and no entry is erased.
    const std::lock_guard lock(mutex);
    auto& out = made[size];
    if (!out.empty() || size == 0) return out;
    z_stream stream{};
    // 31 is 15 window bits plus 16, which asks zlib for a gzip header and trailer.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789\n";
    char buffer[1 << 16];
    for (std::uint64_t left = size; left > 0 || stream.avail_in > 0;) {
      std::string piece;
      while (piece.size() < (1u << 20) && left > 0) {
        // The last line is cut to fit: for size 100 the 55-byte line goes in once whole, then its
        // first 45 bytes.
        const std::size_t n = left < line.size() ? static_cast<std::size_t>(left) : line.size();
        piece.append(line, 0, n);
        left -= n;
      }
      stream.next_in = reinterpret_cast<Bytef*>(piece.data());
      stream.avail_in = static_cast<uInt>(piece.size());
      const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer means more may be pending. Once deflate() leaves room it has consumed
      // all of `piece`, which can then be destroyed.
      do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        deflate(&stream, flush);
        out.append(buffer, sizeof buffer - stream.avail_out);
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
  }

  static void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /bytes/500 HTTP/1.1" start is 4 and the next space is at 14, giving "/bytes/500".
    const auto start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    std::uint64_t size = 13;
    if (path.starts_with("/bytes/")) size = std::strtoull(path.c_str() + 7, nullptr, 10);
    const std::string* gzip = nullptr;
    if (path.starts_with("/gzip/")) {
      gzip = &gzip_of(std::strtoull(path.c_str() + 6, nullptr, 10));
      size = gzip->size();
    }
    const std::string response_head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                      (gzip ? "text/plain\r\nContent-Encoding: gzip" : "application/octet-stream") +
                                      "\r\nContent-Length: " + std::to_string(size) +
                                      "\r\nConnection: close\r\n\r\n";
    if (write_all(fd, response_head.data(), response_head.size())) {
      if (gzip) {
        write_all(fd, gzip->data(), gzip->size());
      } else if (!path.starts_with("/bytes/")) {
        write_all(fd, "Hello, world!", 13);
      } else {
        static const std::vector<char> block(1 << 20, 'q');
        while (size > 0) {
          const std::size_t n = size < block.size() ? static_cast<std::size_t>(size) : block.size();
          if (!write_all(fd, block.data(), n)) break;
          size -= n;
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Reads until the client closes. Closing with unread input could send a reset and cost the
    // client the end of the response.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace quib::bench
