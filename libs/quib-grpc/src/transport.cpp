// The hosts of the gRPC library and the one thread that speaks to them (see transport.hpp). Each
// host is started with the parent's pid as its argument and a socket on its descriptor 3; it
// sets PR_SET_PDEATHSIG itself, so it goes with the thread below, which lives until stop().
#include "transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quib/checks/checks.hpp"
#include "quib/grpc/log.hpp"
#include "quib/process/process.hpp"

namespace quib::grpc {

using host::Kind;
using host::RecordWriter;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& transport_log() { return log("quib_grpc::transport"); }

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How a host ended, in the words a call it carried fails with.
std::string stopped_text(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return fmt::format("the gRPC library stopped on the server's answer (exit code {})", info.si_status);
  }
  const char* name = ::sigabbrev_np(info.si_status);
  if (name == nullptr) return fmt::format("the gRPC library stopped on the server's answer (signal {})", info.si_status);
  return fmt::format("the gRPC library stopped on the server's answer (SIG{})", name);
}

constexpr int kStoppingCode = 1;  // Cancelled
// The idle hosts kept at most, the most recently used.
constexpr std::size_t kKeptIdle = 4;
// The channels a host keeps at most, as the handle's channel cache does: user agents or settings
// that change with each send do not grow a host for as long as it lives.
constexpr std::size_t kChannelsKept = 16;
constexpr std::string_view kStoppingText = "the program is stopping";

}  // namespace

// One host process. Its descriptors, pid and splitter are the thread's alone; the rest is under
// the transport's lock.
struct Host {
  std::string address;
  pid_t pid = -1;
  int pidfd = -1;
  int socket = -1;
  bool spawned = false;
  bool socket_ended = false;  // EOF or an error: only its exit is awaited
  host::RecordSplitter splitter;

  std::deque<std::string> out;  // records to write, the first `written` bytes of the first gone
  std::size_t written = 0;
  std::map<std::uint32_t, std::shared_ptr<CallSink>> calls;  // until their Done
  // The channels its calls name, by the key of their settings, the most recently used last.
  // Past kChannelsKept the least recently used one's id is given to the new settings: the host
  // replaces a channel sent again under its id, and the calls already on the old one keep it.
  struct KeptChannel {
    std::string key;
    std::uint32_t id;
  };
  std::vector<KeptChannel> channels;
  std::uint32_t next_channel = 1;

  // The id of the channel of settings `key`, and whether the host is yet to be sent it.
  std::pair<std::uint32_t, bool> use_channel(const std::string& key) {
    const auto found = std::ranges::find(channels, key, &KeptChannel::key);
    if (found != channels.end()) {
      std::rotate(found, found + 1, channels.end());
      return {channels.back().id, false};
    }
    std::uint32_t id = 0;
    if (channels.size() < kChannelsKept) {
      id = next_channel++;
    } else {
      id = channels.front().id;
      channels.erase(channels.begin());
    }
    channels.push_back({key, id});
    QUIB_CHECK(channels.size() <= kChannelsKept);
    return {id, true};
  }
  Clock::time_point idle_since = Clock::now();
};

struct RemoteCall::Parts {
  std::shared_ptr<GrpcTransport::State> state;
  ChannelSpec channel;
  std::uint32_t id = 0;
  std::shared_ptr<Host> host;  // set by start, under the lock
};

struct GrpcTransport::State {
  std::filesystem::path program;
  std::chrono::milliseconds idle{0};

  std::mutex mutex;
  bool stopping = false;
  bool stopped = false;
  std::map<std::string, std::shared_ptr<Host>> hosts;  // the live one of each address
  std::vector<std::shared_ptr<Host>> going;            // let go, their exits awaited
  std::uint32_t next_call = 1;
  int wake = -1;  // eventfd
  std::thread thread;

  // Under the lock.
  void queue(Host& host, std::string record) {
    const bool first = host.out.empty();
    host.out.push_back(std::move(record));
    if (first) signal();
  }
  void signal() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  void ensure_thread() {
    if (thread.joinable()) return;
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread = std::thread([this] { run(); });
  }

  void run();
  void spawn(Host& host, std::string& error) const;
  void flush(Host& host);
  void read_from(Host& host);
  void ended(const std::shared_ptr<Host>& host);
  void shut_down();
};

// ---- the callers' side ----

void RemoteCall::start(CallStart start, std::shared_ptr<CallSink> sink) {
  GrpcTransport::State& state = *parts_->state;
  {
    const std::lock_guard lock(state.mutex);
    if (!state.stopping) {
      state.ensure_thread();
      auto& host = state.hosts[parts_->channel.target + (parts_->channel.tls ? " tls" : "")];
      if (!host) {
        host = std::make_shared<Host>();
        host->address = parts_->channel.target + (parts_->channel.tls ? " (TLS)" : "");
        state.signal();  // to be spawned
      }
      parts_->host = host;
      const auto [channel_id, added] = host->use_channel(parts_->channel.key);
      if (added) {
        const ChannelSpec& spec = parts_->channel;
        state.queue(*host, RecordWriter(Kind::Channel, channel_id, 256 + spec.roots.size())
                               .put(spec.target)
                               .put8(spec.tls ? 1 : 0)
                               .put8(spec.validate ? 1 : 0)
                               .put(spec.roots)
                               .put(spec.key_pem)
                               .put(spec.chain_pem)
                               .put64(spec.max_message_size)
                               .put(spec.user_agent)
                               .finish());
      }
      host->calls.emplace(parts_->id, std::move(sink));
      const std::size_t size = start.message ? start.message->size() : 0;
      state.queue(*host, RecordWriter(Kind::Start, parts_->id, 128 + size)
                             .put32(channel_id)
                             .put(start.path)
                             .put(start.metadata)
                             .put64(static_cast<std::uint64_t>(start.deadline.count()))
                             .put8(start.message ? host::kHasMessage : 0)
                             .put(start.message ? *start.message : std::string_view())
                             .put32(start.credits)
                             .finish());
      return;
    }
  }
  sink->on_lost(kStoppingCode, std::string(kStoppingText));
}

namespace {

// Queues a record for a call still open on its host; one for a call that ended goes nowhere.
template <class Make>
void send_for(RemoteCall::Parts& parts, Make make) {
  GrpcTransport::State& state = *parts.state;
  const std::lock_guard lock(state.mutex);
  Host* host = parts.host.get();
  if (host == nullptr || state.stopping || !host->calls.contains(parts.id)) return;
  state.queue(*host, make());
}

}  // namespace

void RemoteCall::write(std::string_view bytes) {
  send_for(*parts_, [&] { return RecordWriter(Kind::Write, parts_->id, bytes.size() + 4).put(bytes).finish(); });
}
void RemoteCall::half_close() {
  send_for(*parts_, [&] { return RecordWriter(Kind::HalfClose, parts_->id).finish(); });
}
void RemoteCall::read(std::uint32_t credits) {
  if (credits == 0) return;
  send_for(*parts_, [&] { return RecordWriter(Kind::Read, parts_->id).put32(credits).finish(); });
}
void RemoteCall::taken(std::uint64_t bytes) {
  if (bytes == 0) return;
  send_for(*parts_, [&] { return RecordWriter(Kind::Taken, parts_->id).put64(bytes).finish(); });
}
void RemoteCall::cancel() {
  send_for(*parts_, [&] { return RecordWriter(Kind::Cancel, parts_->id).finish(); });
}

GrpcTransport::GrpcTransport(std::filesystem::path program, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->program = std::move(program);
  state_->idle = idle;
}

GrpcTransport::~GrpcTransport() { stop(); }

std::shared_ptr<RemoteCall> GrpcTransport::open(const ChannelSpec& channel) {
  auto parts = std::make_shared<RemoteCall::Parts>();
  parts->state = state_;
  parts->channel = channel;
  {
    const std::lock_guard lock(state_->mutex);
    parts->id = state_->next_call++;
  }
  return std::make_shared<RemoteCall>(std::move(parts));
}

void GrpcTransport::stop() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    if (state_->thread.joinable()) state_->signal();
  }
  if (state_->thread.joinable()) state_->thread.join();
  close_fd(state_->wake);
}

// ---- the thread ----

void GrpcTransport::State::spawn(Host& host, std::string& error) const {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = fmt::format("socketpair: {}", ::strerror(errno));
    return;
  }
  auto spawned = process::spawn_child(
      process::ChildCommand{program.string(), {std::to_string(::getpid())}, {}, {{pair[1], 3}}});
  ::close(pair[1]);
  if (!spawned) {
    ::close(pair[0]);
    error = fmt::format("{}: {}", program.string(), spawned.error().message());
    return;
  }
  const pid_t pid = *spawned;
  host.pid = pid;
  host.pidfd = open_pidfd(pid);
  host.socket = pair[0];
  ::fcntl(host.socket, F_SETFL, ::fcntl(host.socket, F_GETFL) | O_NONBLOCK);
  host.spawned = true;
}

// Under the lock: writes what the socket takes now, never waiting, many records a call.
void GrpcTransport::State::flush(Host& host) {
  while (!host.out.empty() && !host.socket_ended) {
    iovec parts[64];
    std::size_t count = 0;
    for (auto it = host.out.begin(); it != host.out.end() && count < std::size(parts); ++it, ++count) {
      const std::size_t skip = count == 0 ? host.written : 0;
      parts[count].iov_base = it->data() + skip;
      parts[count].iov_len = it->size() - skip;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t wrote = ::sendmsg(host.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      host.socket_ended = true;  // the host is going; its exit says how
      break;
    }
    while (wrote > 0) {
      const std::size_t left = host.out.front().size() - host.written;
      if (static_cast<std::size_t>(wrote) < left) {
        host.written += static_cast<std::size_t>(wrote);
        break;
      }
      wrote -= static_cast<ssize_t>(left);
      host.out.pop_front();
      host.written = 0;
    }
  }
  if (host.socket_ended) host.out.clear();
}

// Reads what the socket holds and gives each record to its call, with no lock held.
void GrpcTransport::State::read_from(Host& host) {
  for (int reads = 0; reads < 64 && !host.socket_ended; ++reads) {
    auto [at, size] = host.splitter.room();
    const ssize_t got = ::read(host.socket, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      host.socket_ended = true;
      return;
    }
    host.splitter.wrote(static_cast<std::size_t>(got));
    while (auto record = host.splitter.next()) {
      std::shared_ptr<CallSink> sink;
      {
        const std::lock_guard lock(mutex);
        auto found = host.calls.find(record->id);
        if (found == host.calls.end()) continue;
        if (record->kind == Kind::Done) {
          sink = std::move(found->second);
          host.calls.erase(found);
          if (host.calls.empty()) host.idle_since = Clock::now();
        } else {
          sink = found->second;
        }
      }
      sink->on_record(record->kind, record->body);
    }
  }
}

// The host exited: what it wrote before is given first, then each call it carried fails.
void GrpcTransport::State::ended(const std::shared_ptr<Host>& host) {
  while (!host->socket_ended) read_from(*host);
  siginfo_t info{};
  int waited = 0;
  do {
    waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(host->pidfd), &info, WEXITED);
  } while (waited < 0 && errno == EINTR);
  const std::string text = waited == 0 ? stopped_text(info) : "the gRPC library stopped on the server's answer";
  std::map<std::uint32_t, std::shared_ptr<CallSink>> calls;
  {
    const std::lock_guard lock(mutex);
    if (auto found = hosts.find(host->address); found != hosts.end() && found->second == host) hosts.erase(found);
    std::erase(going, host);
    calls.swap(host->calls);
    host->out.clear();
  }
  close_fd(host->socket);
  close_fd(host->pidfd);
  if (!calls.empty()) {
    transport_log().warn("The gRPC library's process for {} stopped ({}); {} calls failed with it", host->address,
                         text, calls.size());
  }
  for (auto& [id, sink] : calls) sink->on_lost(kHostLostCode, text);
}

void GrpcTransport::State::run() {
  while (true) {
    std::vector<std::shared_ptr<Host>> to_spawn;
    {
      const std::lock_guard lock(mutex);
      if (stopping) break;
      for (auto& [address, host] : hosts) {
        if (!host->spawned) to_spawn.push_back(host);
      }
    }
    for (auto& host : to_spawn) {
      std::string error;
      spawn(*host, error);
      if (host->spawned) continue;
      std::map<std::uint32_t, std::shared_ptr<CallSink>> calls;
      {
        const std::lock_guard lock(mutex);
        if (auto found = hosts.find(host->address); found != hosts.end() && found->second == host) hosts.erase(found);
        calls.swap(host->calls);
      }
      const std::string text = fmt::format("the gRPC library's process did not start ({})", error);
      transport_log().error("{}", text);
      for (auto& [id, sink] : calls) sink->on_lost(kHostLostCode, text);
    }

    struct Polled {
      std::shared_ptr<Host> host;
      std::size_t socket = SIZE_MAX;  // indexes into `fds`
      std::size_t pidfd = SIZE_MAX;
    };
    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    std::vector<Polled> polled;
    int timeout = -1;
    {
      const std::lock_guard lock(mutex);
      const auto now = Clock::now();
      // Past the idle hosts kept, the ones idle longest go now: a copy that called many servers
      // keeps a few processes, not one for each.
      std::vector<Clock::time_point> idle_since_list;
      for (const auto& [address, host] : hosts) {
        if (host->spawned && host->calls.empty() && !host->socket_ended) idle_since_list.push_back(host->idle_since);
      }
      Clock::time_point idle_cut = Clock::time_point::min();
      if (idle_since_list.size() > kKeptIdle) {
        std::ranges::sort(idle_since_list, std::greater<>());
        idle_cut = idle_since_list[kKeptIdle - 1];
      }
      for (auto it = hosts.begin(); it != hosts.end();) {
        const std::shared_ptr<Host> host = it->second;
        if (!host->spawned) {
          ++it;
          continue;
        }
        if (host->calls.empty() && !host->socket_ended) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(host->idle_since + idle - now);
          if (left.count() <= 0 || host->idle_since < idle_cut) {
            // Idle: its socket closes and it exits; a call from now on starts another.
            going.push_back(host);
            it = hosts.erase(it);
            close_fd(host->socket);
            host->socket_ended = true;
            host->out.clear();
            continue;
          }
          const int wait = static_cast<int>(std::min<std::int64_t>(left.count() + 1, INT_MAX));
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        flush(*host);
        Polled entry{host};
        if (!host->socket_ended) {
          entry.socket = fds.size();
          fds.push_back({host->socket, static_cast<short>(POLLIN | (host->out.empty() ? 0 : POLLOUT)), 0});
        }
        entry.pidfd = fds.size();
        fds.push_back({host->pidfd, POLLIN, 0});
        polled.push_back(std::move(entry));
        ++it;
      }
      for (const auto& host : going) {
        polled.push_back(Polled{host, SIZE_MAX, fds.size()});
        fds.push_back({host->pidfd, POLLIN, 0});
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      transport_log().error("poll: {}", ::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake, &count, sizeof count);
    }
    for (const Polled& entry : polled) {
      if (entry.socket != SIZE_MAX) {
        const short events = fds[entry.socket].revents;
        if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(*entry.host);
        if ((events & POLLOUT) != 0) {
          const std::lock_guard lock(mutex);
          flush(*entry.host);
        }
      }
      if (fds[entry.pidfd].revents != 0) ended(entry.host);
    }
  }
  shut_down();
}

// Every host's socket closes (each exits on it), and each is waited for, killed past a bound.
void GrpcTransport::State::shut_down() {
  std::vector<std::shared_ptr<Host>> all;
  std::vector<std::shared_ptr<CallSink>> calls;
  {
    const std::lock_guard lock(mutex);
    stopped = true;
    for (auto& [address, host] : hosts) all.push_back(host);
    hosts.clear();
    all.insert(all.end(), going.begin(), going.end());
    going.clear();
    for (auto& host : all) {
      for (auto& [id, sink] : host->calls) calls.push_back(std::move(sink));
      host->calls.clear();
      host->out.clear();
    }
  }
  for (auto& host : all) close_fd(host->socket);
  for (auto& host : all) {
    if (!host->spawned) continue;
    pollfd exit{host->pidfd, POLLIN, 0};
    if (host->pidfd < 0 || ::poll(&exit, 1, 2000) <= 0) ::kill(host->pid, SIGKILL);
    int status = 0;
    while (::waitpid(host->pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(host->pidfd);
  }
  for (auto& sink : calls) sink->on_lost(kStoppingCode, std::string(kStoppingText));
}

}  // namespace quib::grpc
