// Servers the HTTP tests start on 127.0.0.1: an HTTP/1.1 server (plain or TLS, optionally
// asking for a client certificate) answering through a handler, a forward proxy, and an HTTP/2
// server over TLS with ALPN (Node.js). Each connection is answered once and closed.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quib::http::test_support {

// The servers live on 127.0.0.1: a proxy set in the environment must not stand between them and
// the tests (the proxy tests set their own).
inline const bool kProxyEnvironmentCleared = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return true;
}();

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client_cert_cn;  // the client certificate's common name, when one was presented
  std::uint16_t local_port = 0;

  // The first value of a header (name compared without regard to case), "" when absent.
  std::string header(std::string_view name) const;
};

// One upgraded WebSocket connection as a session sees it. Blocking calls, on the connection's own
// thread; they return at once (none, false) once the connection is gone or the server stops.
class WebSocketPeer {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };
  virtual ~WebSocketPeer() = default;
  // The next text or binary message; none once the client closed or the connection ended.
  virtual std::optional<Message> read() = 0;
  virtual bool send(std::string_view data, bool text = true) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Sends a close frame with `reason` and waits for the client's answer.
  virtual void close(std::string_view reason = {}) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // The reason of the client's close frame, once read() has returned none after one.
  virtual std::optional<std::string> client_close() const = 0;
};
using WebSocketSession = std::function<void(WebSocketPeer&)>;

struct Response {
  // When set, the request is upgraded to a WebSocket (status 101, with `headers` added) and the
  // session runs on the connection; status, body and the rest are not used.
  WebSocketSession websocket;
  int status = 200;
  std::string reason;  // empty: "OK" for 200, else "Status"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t generated_size = 0;  // when not 0, the body is this many bytes made on the fly
  std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
  // When not empty, the body is these pieces, each written `chunk_interval` after the previous
  // one (the first right after the head); the wait is cut short when the server stops.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
};

// A body of `count` pieces of `piece` bytes each, written `interval` apart.
inline Response streamed(std::size_t count, std::string piece, std::chrono::milliseconds interval) {
  Response r;
  r.chunks.assign(count, std::move(piece));
  r.chunk_interval = interval;
  return r;
}

inline Response reply(std::string body, int status = 200,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline Response delayed(std::chrono::milliseconds delay) {
  Response r;
  r.delay = delay;
  return r;
}

// The upgrade to a WebSocket running `session`, answered with `headers` added.
inline Response websocket(WebSocketSession session,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response r;
  r.websocket = std::move(session);
  r.headers = std::move(headers);
  return r;
}

using Handler = std::function<Response(const Request&)>;

struct TlsSetup {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // not empty: a client certificate signed by it is required
  bool old_server = false;     // TLS 1.0 only, with a small key (OpenSSL security level 0)
};

class Server {
 public:
  explicit Server(Handler handler, std::optional<TlsSetup> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path` ("https://" with TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<Request> requests() const;
  // Blocks until `count` requests have come; false when `limit` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // With TLS: the ALPN list each client offered, in order of the handshakes ("h2,http/1.1"; a
  // client that offered none is not counted).
  std::vector<std::string> alpn_offers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ALPN list of a ClientHello (wire form) as "h2,http/1.1".
std::string alpn_text(const unsigned char* list, unsigned length);


// A handler that forwards absolute-form requests (plain http) to their origin and returns its
// answer: with a plain `Server`, which tunnels CONNECT requests itself, a small forward proxy.
Handler forwarding_proxy();

// A listening socket on 127.0.0.1 that never accepts: the kernel completes TCP (for up to
// `backlog` clients at once), nobody answers.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 4);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Blocks until a client's connection waits to be accepted (it stays waiting); false when none
  // came within `limit`.
  bool wait_for_connection(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A plain TCP server on 127.0.0.1 for tests that need the bytes themselves: each accepted
// connection is handed to `session` on a thread of its own. The destructor ends every
// connection (reads then give none) and joins the threads.
class RawServer {
 public:
  // Blocking calls on the session's connection.
  class Connection {
   public:
    explicit Connection(int fd) : fd_(fd) {}
    // Everything read so far up to and including `delimiter`, which stays consumed; none when
    // the connection ends first.
    std::optional<std::string> read_until(std::string_view delimiter);
    // The next `size` bytes; none when the connection ends first.
    std::optional<std::string> read_exact(std::size_t size);
    bool write(std::string_view bytes);
    // The socket itself, for a session that speaks TLS on it.
    int fd() const { return fd_; }

   private:
    bool receive();  // appends what the next recv gives; false at the end
    int fd_;
    std::string buffer_;
  };
  using Session = std::function<void(Connection&)>;

  explicit RawServer(Session session);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// WebSocket frames written and read by hand, for raw sessions that play a server the library
// would not be: the answer to an upgrade request (read whole, its blank line included), none
// when it has no key; a server frame, unmasked, its length in the shortest form (`head` is the
// first byte, FIN and opcode); and one client frame unmasked, its opcode and payload, none when
// the connection ends.
std::optional<std::string> websocket_upgrade_answer(const std::string& request);
std::string websocket_server_frame(unsigned char head, std::string_view payload);
std::optional<std::pair<unsigned char, std::string>> websocket_client_frame(RawServer::Connection& connection);

// A raw server that keeps the exact bytes of every request head it reads and answers each with
// an empty 200, for tests that compare what went with what a record says went.
class RecordingServer {
 public:
  RecordingServer();
  std::string url(std::string_view path = "/") const { return raw_.url(path); }
  std::vector<std::string> heads() const;

 private:
  struct Heads;
  std::shared_ptr<Heads> heads_;
  RawServer raw_;
};

// `node` running an HTTP/2 server: TLS with "h2" alone, clear text from the first byte, or TLS
// speaking both and choosing HTTP/1.1 whenever the client offers it (the body then "hello over
// http/1.1", "x-proto: http/1.1"). Answers every stream with 200, the header "x-proto: h2" and
// the body "hello over h2".
enum class Http2Serving { Tls, Plain, PrefersHttp1 };
class Http2Server {
 public:
  Http2Server(const std::string& cert_file, const std::string& key_file, bool plain = false)
      : Http2Server(cert_file, key_file, plain ? Http2Serving::Plain : Http2Serving::Tls) {}
  Http2Server(const std::string& cert_file, const std::string& key_file, Http2Serving serving);
  ~Http2Server();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  bool plain_ = false;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port of 127.0.0.1 where nothing listens for as long as this lives: a socket bound to it and
// never listening, so a connect is refused, and no server of a test running beside it can take
// the port (as it could one whose server has merely stopped).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quib::http::test_support
