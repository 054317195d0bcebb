// The single-instance guard. The lock is an flock on "instance.lock", released by the kernel
// when the process ends, so a crash never leaves a stale lock; the socket file is replaced by
// whoever holds the lock exclusively. The hand-over socket serves each peer on its own, within
// a time and size limit, so a peer that connects and stays silent blocks no later start.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include "quib/codec/json.hpp"

#include "quib/shell/runtime.hpp"
#include "quib/shell/single_instance.hpp"

namespace quib::shell {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// A hand-over is one short JSON line from a local process: anything slower or longer is not one.
constexpr auto kHandoverTimeLimit = std::chrono::seconds(2);
constexpr std::size_t kHandoverMaxBytes = 256 * 1024;
// Hand-overs come one per start; more at once than this are dropped rather than queued.
constexpr std::size_t kMaxHandoverPeers = 8;

std::filesystem::path socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "instance.sock";
}

std::string errno_text(int error) { return std::strerror(error); }

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

struct InstanceLock::Impl {
  ~Impl() {
    stop_listening();
    if (fd >= 0) ::close(fd);
  }
  void stop_listening() {
    if (!acceptor) return;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    for (const auto& peer : peers) peer->close(ignored);
    peers.clear();
    ::unlink(socket.c_str());
  }
  int fd = -1;
  std::filesystem::path socket;
  std::unique_ptr<local::acceptor> acceptor;
  // Peers being read; used on the acceptor's strand only (and after the runtime has stopped).
  std::set<std::shared_ptr<local::socket>> peers;
};

namespace {

// One peer's hand-over: a line of JSON within the limits, answered "ok". Every failure is an
// error code handled here, so nothing can escape the detached task; the peer is closed when the
// time limit passes or the listener stops.
asio::awaitable<void> serve_handover(std::weak_ptr<InstanceLock::Impl> impl,
                                     std::shared_ptr<local::socket> peer,
                                     std::shared_ptr<std::function<void(Handover)>> on_second) {
  asio::steady_timer limit(peer->get_executor(), kHandoverTimeLimit);
  limit.async_wait([peer](const boost::system::error_code& error) {
    boost::system::error_code ignored;
    if (!error) peer->close(ignored);
  });
  boost::system::error_code error;
  asio::streambuf buffer(kHandoverMaxBytes);
  co_await asio::async_read_until(*peer, buffer, '\n',
                                  asio::redirect_error(asio::use_awaitable, error));
  bool answered = false;
  Handover handover;
  if (!error) {
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.value("args", nlohmann::json()).is_array()) {
      for (const auto& arg : json["args"]) {
        if (arg.is_string()) handover.args.push_back(arg.get<std::string>());
      }
      if (auto cwd = json.find("cwd"); cwd != json.end() && cwd->is_string()) {
        handover.cwd = cwd->get<std::string>();
      }
    }
    co_await asio::async_write(*peer, asio::buffer(std::string_view("ok\n")),
                               asio::redirect_error(asio::use_awaitable, error));
    answered = !error;
  }
  limit.cancel();
  boost::system::error_code ignored;
  peer->close(ignored);
  if (auto owner = impl.lock()) owner->peers.erase(peer);
  if (answered) (*on_second)(std::move(handover));
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

namespace {

std::expected<std::optional<int>, ShellError> lock_file(const std::filesystem::path& data_dir,
                                                        int operation) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ShellError{"cannot create " + data_dir.string() + ": " + ec.message()});
  auto path = data_dir / "instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ShellError{"cannot open " + path.string() + ": " + errno_text(errno)});
  if (::flock(fd, operation | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<int>();
    return std::unexpected(ShellError{"cannot lock " + path.string() + ": " + errno_text(err)});
  }
  return std::optional<int>(fd);
}

}  // namespace

std::expected<std::optional<InstanceLock>, ShellError> InstanceLock::try_acquire(
    const std::filesystem::path& data_dir) {
  return try_acquire(data_dir, Mode::Exclusive);
}

std::expected<std::optional<InstanceLock>, ShellError> InstanceLock::try_acquire(
    const std::filesystem::path& data_dir, Mode mode) {
  auto fd = lock_file(data_dir, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::optional<InstanceLock>();
  auto impl = std::make_shared<Impl>();
  impl->fd = **fd;
  impl->socket = socket_path(data_dir);
  return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

std::expected<void, ShellError> InstanceLock::share() {
  // flock converts in place, but not atomically: a waiting exclusive request may win the gap,
  // and then the shared lock is not to be had.
  if (::flock(impl_->fd, LOCK_SH | LOCK_NB) != 0) {
    return std::unexpected(ShellError{"the data directory was taken by another copy: " +
                                      errno_text(errno)});
  }
  return {};
}

std::expected<void, ShellError> InstanceLock::listen(App app,
                                                     std::function<void(Handover)> on_second) {
  ::unlink(impl_->socket.c_str());
  boost::system::error_code ec;
  auto strand = asio::make_strand(app.runtime().context());
  auto acceptor = std::make_unique<local::acceptor>(strand);
  acceptor->open(local(), ec);
  if (!ec) acceptor->bind(local::endpoint(impl_->socket.string()), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ShellError{"cannot listen on " + impl_->socket.string() + ": " + ec.message()});
  ::chmod(impl_->socket.c_str(), 0600);
  auto& acceptor_ref = *acceptor;
  impl_->acceptor = std::move(acceptor);
  auto shared_on_second = std::make_shared<std::function<void(Handover)>>(std::move(on_second));

  asio::co_spawn(
      strand,
      [&acceptor_ref, strand, impl = std::weak_ptr<Impl>(impl_),
       on_second = std::move(shared_on_second)]() -> asio::awaitable<void> {
        while (true) {
          boost::system::error_code accept_error;
          auto peer = std::make_shared<local::socket>(strand);
          co_await acceptor_ref.async_accept(*peer, asio::redirect_error(asio::use_awaitable, accept_error));
          auto owner = impl.lock();
          if (!owner || accept_error == asio::error::operation_aborted) co_return;
          if (accept_error) continue;
          // Only this user's processes may hand arguments over.
          ucred peer_credentials{};
          socklen_t size = sizeof peer_credentials;
          if (::getsockopt(peer->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer_credentials, &size) != 0 ||
              peer_credentials.uid != ::getuid() || owner->peers.size() >= kMaxHandoverPeers) {
            continue;
          }
          owner->peers.insert(peer);
          asio::co_spawn(strand, serve_handover(impl, std::move(peer), on_second), asio::detached);
        }
      },
      asio::detached);
  return {};
}

void InstanceLock::stop_listening() { impl_->stop_listening(); }

std::expected<void, ShellError> hand_over(const std::filesystem::path& data_dir,
                                          const Handover& handover,
                                          std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string message =
      nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  const std::string path = socket_path(data_dir).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(ShellError{"the socket path is too long: " + path});
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd < 0) return std::unexpected(ShellError{"cannot open a socket: " + errno_text(errno)});
  // A local socket connects at once or not at once (EAGAIN: its queue is full); either way the
  // caller may try again.
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(ShellError{"cannot reach the running copy: " + errno_text(errno)});
  }
  const std::string timed_out = "the running copy did not take the hand-over in time";
  for (std::size_t sent = 0; sent < message.size();) {
    if (!wait_ready(socket.fd, POLLOUT, deadline)) return std::unexpected(ShellError{timed_out});
    ssize_t n = ::send(socket.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return std::unexpected(ShellError{"cannot reach the running copy: " + errno_text(errno)});
    }
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    if (!wait_ready(socket.fd, POLLIN, deadline)) return std::unexpected(ShellError{timed_out});
    char chunk[64];
    ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
    if (n == 0) return std::unexpected(ShellError{"the running copy closed the hand-over"});
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return std::unexpected(ShellError{"cannot reach the running copy: " + errno_text(errno)});
    }
    if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quib::shell
