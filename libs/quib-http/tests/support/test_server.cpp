/*
 * Runs the peers the HTTP tests talk to on loopback, with blocking calls and a thread for each
 * connection. In `Server` the accept thread starts a connection thread, which handshakes if TLS is
 * set, parses one request, and then tunnels a CONNECT or writes what the handler answers. The raw
 * server follows the same plan but hands its session a byte buffer, and the HTTP/2 server is a
 * child process that reports its port through a pipe. Teardown depends on order: set the stopping
 * flag and shut the sockets down under one lock, then join the accept thread, then the
 * connections.
 */
#include "test_server.hpp"

#include "ws_session.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace quib::http::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Each name follows a byte giving its length: 2 "h2" 8 "http/1.1", 12 bytes in all, gives
// "h2,http/1.1".
std::string alpn_text(const unsigned char* list, unsigned length) {
  std::string text;
  for (unsigned at = 0; at < length;) {
    const unsigned size = list[at++];
    // A length that runs past the end stops the walk, so nothing beyond `length` is read; the
    // names before it are kept.
    if (at + size > length) break;
    if (!text.empty()) text += ',';
    text.append(reinterpret_cast<const char*>(list + at), size);
    at += size;
  }
  return text;
}

// A header sent with an empty value looks the same as an absent one.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return {};
}

struct Server::Impl {
  // Called on the connection threads without the mutex, so several calls may run at once; state a
  // handler shares needs its own lock.
  Handler handler;
  std::optional<asio::ssl::context> tls;
  // Never run: every operation on it blocks its caller, and the sockets merely need a context to
  // be built on.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  // Guards the flag, the recorded requests and ALPN offers, the socket list, and additions to
  // `connections`.
  mutable std::mutex mutex;
  // Wakes the answers waiting out a delay or a chunk interval when the server stops.
  std::condition_variable stopped_cv;
  mutable std::condition_variable requested_cv;
  bool stopping = false;
  std::vector<Request> requests;
  std::vector<std::string> alpn_offers;
  std::list<std::thread> connections;
  std::vector<int> open_sockets;

  // Runs the handler, records the request, then writes the answer in one of three body forms:
  // pieces, the fixed body, or generated bytes. Gives up at a failed write or when a wait finds
  // the server stopping.
  template <class Stream>
  void answer(Stream& stream, Request request, const bhttp::request<bhttp::string_body>& raw) {
    Response response = handler(request);
    {
      std::unique_lock lock(mutex);
      // Recorded after the handler returned but before the answer is written: a test woken by
      // `wait_for_requests` knows the handler is done, not that the client has its response.
      requests.push_back(request);
      requested_cv.notify_all();
      // The wait releases the mutex, so other connections go on meanwhile. The predicate also
      // catches a stop that came before the wait began.
      if (response.delay.count() > 0)
        stopped_cv.wait_for(lock, response.delay, [&] { return stopping; });
      if (stopping) return;
    }
    if (response.websocket) {
      serve_websocket(stream, raw, response.headers, response.websocket);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       (response.reason.empty() ? (response.status == 200 ? "OK" : "Status") : response.reason) +
                       "\r\n";
    // Pieces take precedence over a generated size, and that over `body`. Pieces "ab" and "cde"
    // announce Content-Length 5: they are separate writes of one plain body, not chunked transfer
    // coding.
    std::uint64_t size = response.generated_size ? response.generated_size : response.body.size();
    if (!response.chunks.empty()) {
      size = 0;
      for (const auto& piece : response.chunks) size += piece.size();
    }
    // A Content-Length given by the handler is sent as it stands, even if it differs from the
    // body; a second one is not added.
    bool has_length = false;
    for (const auto& [n, v] : response.headers) {
      head += n + ": " + v + "\r\n";
      has_length = has_length || beast::iequals(n, "content-length");
    }
    if (!has_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    // A HEAD answer still announces the length the body would have had, but carries none.
    if (ec || request.method == "HEAD") return;
    if (!response.chunks.empty()) {
      for (std::size_t i = 0; i < response.chunks.size() && !ec; ++i) {
        // The first piece goes at once, so three pieces 100 ms apart take about 200 ms. The lock
        // ends with this block, before the write, so a slow client cannot hold up the other
        // threads.
        if (i > 0 && response.chunk_interval.count() > 0) {
          std::unique_lock lock(mutex);
          if (stopped_cv.wait_for(lock, response.chunk_interval, [&] { return stopping; })) return;
        }
        asio::write(stream, asio::buffer(response.chunks[i]), ec);
      }
      return;
    }
    if (!response.generated_size) {
      asio::write(stream, asio::buffer(response.body), ec);
      return;
    }
    // One block of 1 MiB is sent again and again, so memory use does not grow with the body: 2.5
    // MiB goes as two full blocks and a half.
    const std::string chunk(1 << 20, 'x');
    for (std::uint64_t left = size; left > 0 && !ec;) {
      // The minimum is taken in 64 bits before narrowing; it is at most the block's size, so the
      // cast loses nothing.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      asio::write(stream, asio::buffer(chunk.data(), n), ec);
      left -= n;
    }
  }

  // Reads one request from a plain or a TLS stream alike and passes it on. `cn` is empty without a
  // client certificate.
  template <class Stream>
  void serve(Stream& stream, std::string cn, std::uint16_t local_port) {
    // May end up holding bytes that came after the request; `tunnel` has to forward them.
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    // Replaces the parser's smaller default. A body over 64 MiB fails the read, and the connection
    // then ends without an answer or a record.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = req.body();
    request.client_cert_cn = std::move(cn);
    request.local_port = local_port;
    // `tunnel` takes a bare TCP socket, so this branch must not be compiled for the TLS stream;
    // there a CONNECT goes to the handler like any other method.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (request.method == "CONNECT") {
        {
          const std::lock_guard lock(mutex);
          // Recorded before tunnelling, since the tunnel blocks until both directions have ended.
          // The handler is not asked about it.
          requests.push_back(request);
          requested_cv.notify_all();
        }
        tunnel(stream, buffer, request.target);
        return;
      }
    }
    // `req` refers into `parser`, which lives until this call returns.
    answer(stream, std::move(request), req);
  }

  // A CONNECT tunnel: bytes both ways between the client and "host:port" until either closes.
  void tunnel(tcp::socket& client, beast::flat_buffer& early, const std::string& target) {
    const auto colon = target.rfind(':');
    tcp::resolver resolver(io);
    tcp::socket upstream(io);
    beast::error_code ec;
    // A failed resolve gives an empty list, which connect reports as an error of its own, so the
    // one check below covers both failures.
    asio::connect(upstream, resolver.resolve(target.substr(0, colon), target.substr(colon + 1), ec), ec);
    if (ec) {
      asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
      return;
    }
    {
      const std::lock_guard lock(mutex);
      // Registered so that the destructor's shutdown also ends a read blocked on the upstream
      // side.
      open_sockets.push_back(upstream.native_handle());
    }
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    // What the client sent right behind its CONNECT was already read along with it; without this
    // write those bytes would never reach the upstream.
    if (early.size() > 0) asio::write(upstream, early.data(), ec);
    // Copies one direction until its end or an error, then passes the end on by closing only the
    // sending half, so the opposite direction can still finish.
    auto pipe = [](tcp::socket& from, tcp::socket& to) {
      char buf[16384];
      beast::error_code e;
      while (true) {
        const std::size_t n = from.read_some(asio::buffer(buf), e);
        if (e || n == 0) break;
        asio::write(to, asio::buffer(buf, n), e);
        if (e) break;
      }
      to.shutdown(tcp::socket::shutdown_send, e);
    };
    // One direction runs here and the other on a second thread, since both block. It must be
    // joined before return: it uses this function's sockets by reference.
    std::thread up([&] { pipe(client, upstream); });
    pipe(upstream, client);
    up.join();
  }

  void connection(tcp::socket socket) {
    // Read first, because with TLS the socket is moved into the stream below.
    const std::uint16_t local_port = socket.local_endpoint().port();
    if (!tls) {
      serve(socket, {}, local_port);
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake, such as a missing or unaccepted client certificate, leaves no request on
    // record; an ALPN offer may already be.
    if (ec) return;
    std::string cn;
    // Gives a reference of our own, hence the X509_free, or null when the client presented no
    // certificate.
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      // Zeroed so that a certificate without a common name reads as ""; a name is cut at 255
      // characters.
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(peer);
    }
    serve(stream, cn, local_port);
    // Sends the TLS closing alert, by which a client tells a finished answer from a cut one.
    stream.shutdown(ec);
  }

  void accept_loop() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Taken after the accept and held through registration: a connection is either listed before
      // the destructor's sweep, which shuts it down, or finds `stopping` set and is dropped here.
      const std::lock_guard lock(mutex);
      if (stopping || ec) return;
      open_sockets.push_back(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }
};

// Sets up TLS and the listening socket in full before the accept thread starts, so that thread
// sees a finished state.
Server::Server(Handler handler, std::optional<TlsSetup> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
    if (tls->old_server) {
      // OpenSSL's higher security levels refuse small keys when a certificate is loaded, so this
      // must come before the certificate is loaded below.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_VERSION);
    }
    ctx.use_certificate_chain_file(tls->cert_file);
    ctx.use_private_key_file(tls->key_file, asio::ssl::context::pem);
    // Its ALPN list is "http/1.1" alone, as an HTTP/1.1-only server announces.
    SSL_CTX_set_alpn_select_cb(
        ctx.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len,
           void* arg) {
          // Runs inside a handshake on a connection thread, hence the lock around the list.
          auto& impl = *static_cast<Impl*>(arg);
          {
            const std::lock_guard lock(impl.mutex);
            impl.alpn_offers.push_back(alpn_text(in, in_len));
          }
          // Wire form: the length 8, then eight letters; `sizeof` less one leaves out the closing
          // zero byte. Static because OpenSSL still reads the chosen name after the callback has
          // returned.
          static const unsigned char kOurs[] = "\x08http/1.1";
          unsigned char* chosen = nullptr;
          // The call fills `chosen` even without a match, so its result decides. For a client
          // offering "h2" alone the handshake goes on with no protocol agreed.
          if (SSL_select_next_proto(&chosen, out_len, kOurs, sizeof kOurs - 1, in, in_len) !=
              OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        impl_.get());
    if (!tls->client_ca_file.empty()) {
      ctx.load_verify_file(tls->client_ca_file);
      // `verify_peer` alone would accept a client that sends no certificate; the second flag makes
      // that a failed handshake.
      ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Port 0 lets the kernel pick a free port, which `port()` reads back, so servers running side by
  // side do not collide.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // From here the kernel queues connections, so a client may connect as soon as the constructor
  // returns, even before the first accept.
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

Server::~Server() {
  {
    const std::lock_guard lock(impl_->mutex);
    // Set under the lock that the waits and the accept loop check it with, so neither can miss it.
    impl_->stopping = true;
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The listener's shutdown makes the blocked accept return. This join comes first because the
  // loop may still add to `connections`, which is then walked without the lock.
  impl_->accept_thread.join();
  for (auto& t : impl_->connections) t.join();
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<Request> Server::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> Server::alpn_offers() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->alpn_offers;
}

// Counts from the server's start and returns at once if enough have come: to wait for one more
// after three, ask for four.
bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->requested_cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

// The zeroed address asks for port 0; getsockname then writes the port the kernel chose back into
// `address`.
SilentListener::SilentListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(fd_, backlog);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

// Poll reports a listening socket readable once a connection waits. Nothing accepts it, so a later
// call sees it again.
bool SilentListener::wait_for_connection(std::chrono::milliseconds limit) const {
  pollfd waiting{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool RawServer::Connection::receive() {
  while (true) {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly end; an error such as a reset is treated as an end too.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Searches the whole buffer after each receive, so a delimiter split over two is found. With
// "\r\n\r\n", "AB\r\n\r\nCD" gives "AB\r\n\r\n" and leaves "CD" for the next read. If the
// connection ends first, what came stays in the buffer.
std::optional<std::string> RawServer::Connection::read_until(std::string_view delimiter) {
  while (true) {
    if (const auto at = buffer_.find(delimiter); at != std::string::npos) {
      std::string out = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      return out;
    }
    if (!receive()) return std::nullopt;
  }
}

// Uses buffered bytes before the socket; a size of 0 gives "" without receiving.
std::optional<std::string> RawServer::Connection::read_exact(std::size_t size) {
  while (buffer_.size() < size) {
    if (!receive()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return out;
}

// Loops because send may take only part. True means the kernel took the bytes, not that the peer
// read them.
bool RawServer::Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE,
    // which would by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The mutex guards `stopping`, `sockets` and additions to `connections`; `session` and `listener`
// are set before the accept thread starts.
struct RawServer::State {
  Session session;
  int listener = -1;
  std::thread accept_thread;
  std::mutex mutex;
  bool stopping = false;
  std::vector<int> sockets;
  std::list<std::thread> connections;

  void accept_loop() {
    while (true) {
      const int fd = ::accept(listener, nullptr, nullptr);
      const std::lock_guard lock(mutex);
      if (fd < 0 || stopping) {
        // A connection accepted while stopping is not in `sockets`, so nobody else would close it.
        if (fd >= 0) ::close(fd);
        return;
      }
      sockets.push_back(fd);
      // When the session ends its socket is shut down, not closed: the number stays taken until
      // the destructor, whose sweep therefore cannot hit another socket that was given it.
      connections.emplace_back([this, fd] {
        Connection connection(fd);
        session(connection);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }
};

RawServer::RawServer(Session session) : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(state_->listener);
    throw std::runtime_error("the raw test server could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The plain pointer suffices because the destructor joins this thread before releasing its hold
  // on the state.
  state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

RawServer::~RawServer() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (int fd : state_->sockets) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->accept_thread.join();
  for (auto& t : state_->connections) t.join();
  // Closed only once no session can still be using them.
  for (int fd : state_->sockets) ::close(fd);
  ::close(state_->listener);
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

struct RecordingServer::Heads {
  mutable std::mutex mutex;
  std::vector<std::string> heads;
};

// `heads_` is declared before `raw_`: it exists when the session copies it, and `raw_` goes first,
// joining the threads that write to it.
RecordingServer::RecordingServer()
    : heads_(std::make_shared<Heads>()),
      raw_([heads = heads_](RawServer::Connection& connection) {
        const auto head = connection.read_until("\r\n\r\n");
        if (!head) return;
        {
          // Stored before the answer goes out, so a client that has its response will find its
          // head in `heads()`.
          const std::lock_guard lock(heads->mutex);
          heads->heads.push_back(*head);
        }
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }) {}

std::vector<std::string> RecordingServer::heads() const {
  const std::lock_guard lock(heads_->mutex);
  return heads_->heads;
}

// Each call builds its own context and connection and shares nothing, so concurrent requests do
// not meet.
Handler forwarding_proxy() {
  return [](const Request& request) -> Response {
    // "http://host:port/path" -> host, port, origin-form target.
    const std::string& t = request.target;
    const auto host_start = t.find("://") + 3;
    const auto path_start = t.find('/', host_start);
    const std::string authority = t.substr(host_start, path_start - host_start);
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(host, port));
    bhttp::request<bhttp::string_body> out(bhttp::string_to_verb(request.method),
                                           path_start == std::string::npos ? "/" : t.substr(path_start), 11);
    // The two proxy headers are meant for this hop and must not reach the origin.
    for (const auto& [n, v] : request.headers)
      if (!beast::iequals(n, "proxy-authorization") && !beast::iequals(n, "proxy-connection")) out.set(n, v);
    out.body() = request.body;
    // Sets the length headers to fit the body as it was read.
    out.prepare_payload();
    bhttp::write(stream, out);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> in;
    bhttp::read(stream, buffer, in);
    Response response;
    response.status = static_cast<int>(in.result_int());
    response.reason = std::string(in.reason());
    // `Server` writes its own Content-Length and "Connection: close" around this answer, so the
    // origin's are dropped.
    for (const auto& field : in)
      if (!beast::iequals(field.name_string(), "content-length") && !beast::iequals(field.name_string(), "connection"))
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Lets a test see that the answer came through the proxy.
    response.headers.emplace_back("Via", "1.1 quib-test-proxy");
    response.body = in.body();
    return response;
  };
}

Http2Server::Http2Server(const std::string& cert_file, const std::string& key_file, Http2Serving serving)
    : plain_(serving == Http2Serving::Plain) {
  const char* mode = serving == Http2Serving::Plain ? "plain" : serving == Http2Serving::Tls ? "tls" : "prefers-http1";
  // `out` carries the child's first output line, its port, to this process; `in` is the child's
  // standard input, whose write end is kept open for as long as the server should run.
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    ::close(out[0]);
    ::close(in[1]);
    ::execlp("node", "node", QUIB_HTTP2_SERVER_SCRIPT, key_file.c_str(), cert_file.c_str(),
             mode, nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // Blocks until the child has written a full line. If node cannot be started the child exits, the
  // pipe ends, and the port is 0; seeing that end requires this process to have closed its own
  // write end first.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // The server ends when its standard input closes, also when this process dies.
  stdin_fd_ = in[1];
  port_ = static_cast<std::uint16_t>(line.empty() ? 0 : std::stoi(line));
}

Http2Server::~Http2Server() {
  ::close(stdin_fd_);
  // After a failed fork `pid_` is -1, and a kill of -1 would signal every process this one may
  // signal. The waitpid reaps the child so that no zombie stays.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Http2Server::url(std::string_view path) const {
  return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

RefusingPort::RefusingPort() {
  // Held until the destructor: the bind keeps the port taken, and without a listen a connect to it
  // is refused.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("RefusingPort: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("RefusingPort: bind failed");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

// Proves the key was read: the key and the protocol's fixed GUID are hashed with SHA-1, then sent
// back in base64. The header name must match in exact case, with one space after its colon.
std::optional<std::string> websocket_upgrade_answer(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = request.find(name);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + name.size();
  const std::string key = request.substr(begin, request.find("\r\n", begin) - begin) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // The 20-byte digest makes 4 * 7 = 28 characters, plus one for the zero EVP_EncodeBlock appends;
  // the length it returns leaves that zero out.
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(length)) + "\r\n\r\n";
}

std::string websocket_server_frame(unsigned char head, std::string_view payload) {
  std::string out(1, static_cast<char>(head));
  const auto size = static_cast<std::uint64_t>(payload.size());
  // Sizes to 125 fit in the second byte itself; 126 there announces two more bytes, 127 eight
  // more. The mask bit stays clear.
  const int bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
  out += static_cast<char>(bytes == 0 ? size : bytes == 2 ? 126 : 127);
  // Highest byte first: 300 is sent as 126, 0x01, 0x2c. For a short payload the shift starts at
  // -8, so the loop adds nothing.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  return out + std::string(payload);
}

std::optional<std::pair<unsigned char, std::string>> websocket_client_frame(RawServer::Connection& connection) {
  const auto head = connection.read_exact(2);
  if (!head) return std::nullopt;
  // Drops the top bit, which is the mask flag, leaving the length or the marker 126 or 127.
  std::uint64_t size = static_cast<unsigned char>((*head)[1]) & 0x7f;
  if (size >= 126) {
    const auto extended = connection.read_exact(size == 126 ? 2 : 8);
    if (!extended) return std::nullopt;
    size = 0;
    for (const char byte : *extended) size = size << 8 | static_cast<unsigned char>(byte);
  }
  // Four key bytes are read whatever the mask flag says, since clients must mask their frames.
  const auto mask = connection.read_exact(4);
  auto payload = mask ? connection.read_exact(size) : std::nullopt;
  if (!payload) return std::nullopt;
  // XOR with the repeating key undoes the mask: byte 5 uses key byte 1.
  for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ (*mask)[i % 4]);
  // Keeps the opcode without FIN: a first byte of 0x81 gives 1, text. A fragment therefore looks
  // like a whole message.
  return std::pair{static_cast<unsigned char>((*head)[0] & 0x0f), std::move(*payload)};
}

}  // namespace quib::http::test_support
