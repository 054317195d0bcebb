// The single-instance guard. The lock is an flock on "instance.lock", released by the kernel
// when the process ends, so a crash never leaves a stale lock; the socket file is replaced by
// whoever holds the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "quib/shell/runtime.hpp"
#include "quib/shell/single_instance.hpp"

namespace quib::shell {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

std::filesystem::path socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "instance.sock";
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
    ::unlink(socket.c_str());
  }
  int fd = -1;
  std::filesystem::path socket;
  std::unique_ptr<local::acceptor> acceptor;
};

InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<std::optional<InstanceLock>, ShellError> InstanceLock::try_acquire(
    const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ShellError{"cannot create " + data_dir.string() + ": " + ec.message()});
  auto path = data_dir / "instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ShellError{"cannot open " + path.string() + ": " + std::strerror(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(ShellError{"cannot lock " + path.string() + ": " + std::strerror(err)});
  }
  auto impl = std::make_shared<Impl>();
  impl->fd = fd;
  impl->socket = socket_path(data_dir);
  return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

std::expected<void, ShellError> InstanceLock::listen(App app,
                                                     std::function<void(Handover)> on_second) {
  ::unlink(impl_->socket.c_str());
  boost::system::error_code ec;
  auto acceptor = std::make_unique<local::acceptor>(app.runtime().context());
  acceptor->open(local(), ec);
  if (!ec) acceptor->bind(local::endpoint(impl_->socket.string()), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ShellError{"cannot listen on " + impl_->socket.string() + ": " + ec.message()});
  ::chmod(impl_->socket.c_str(), 0600);
  auto& acceptor_ref = *acceptor;
  impl_->acceptor = std::move(acceptor);
  asio::co_spawn(
      acceptor_ref.get_executor(),
      [&acceptor_ref, impl = std::weak_ptr<Impl>(impl_),
       on_second = std::move(on_second)]() -> asio::awaitable<void> {
        while (true) {
          boost::system::error_code accept_error;
          local::socket peer = co_await acceptor_ref.async_accept(
              asio::redirect_error(asio::use_awaitable, accept_error));
          if (accept_error) {
            if (impl.expired() || accept_error == asio::error::operation_aborted) co_return;
            continue;
          }
          // Only this user's processes may hand arguments over.
          ucred peer_credentials{};
          socklen_t size = sizeof peer_credentials;
          if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer_credentials, &size) != 0 ||
              peer_credentials.uid != ::getuid()) {
            continue;
          }
          boost::system::error_code read_error;
          asio::streambuf buffer;
          co_await asio::async_read_until(peer, buffer, '\n',
                                          asio::redirect_error(asio::use_awaitable, read_error));
          if (read_error) continue;
          std::string line(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
          auto json = nlohmann::json::parse(line, nullptr, false);
          Handover handover;
          if (json.is_object() && json.value("args", nlohmann::json()).is_array()) {
            for (const auto& arg : json["args"]) {
              if (arg.is_string()) handover.args.push_back(arg.get<std::string>());
            }
            handover.cwd = json.value("cwd", std::string());
          }
          co_await asio::async_write(peer, asio::buffer(std::string_view("ok\n")),
                                     asio::redirect_error(asio::use_awaitable, read_error));
          on_second(std::move(handover));
        }
      },
      asio::detached);
  return {};
}

void InstanceLock::stop_listening() { impl_->stop_listening(); }

std::expected<void, ShellError> hand_over(const std::filesystem::path& data_dir,
                                          const Handover& handover) {
  std::string message =
      nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump() + "\n";
  asio::io_context context;
  std::string last_error = "no running copy answered";
  for (int attempt = 0; attempt < 100; ++attempt) {
    boost::system::error_code ec;
    local::socket socket(context);
    socket.connect(local::endpoint(socket_path(data_dir).string()), ec);
    if (!ec) asio::write(socket, asio::buffer(message), ec);
    if (!ec) {
      asio::streambuf reply;
      asio::read_until(socket, reply, '\n', ec);
      if (!ec) return {};
    }
    last_error = ec.message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(ShellError{"cannot hand over to the running copy: " + last_error});
}

}  // namespace quib::shell
