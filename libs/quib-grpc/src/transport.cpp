// The hosts of the gRPC library and the one thread that speaks to them (see transport.hpp). Each
// host is started with the parent's pid as its argument and a socket on its descriptor 3; it
// sets PR_SET_PDEATHSIG itself, so it goes with the thread below, which lives until stop().
#include "transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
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

int system_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int system_eventfd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How a host ended, in the words a call it carried fails with. An abort is the library's own
// assertion on what a server sent; any other signal came from outside (a user, the OOM killer)
// or from a crash, and is named as it is.
std::string stopped_text(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("the gRPC host exited with code {}", info.si_status);
  if (info.si_status == SIGABRT) return "the gRPC library stopped on the server's answer (SIGABRT)";
  const char* name = ::sigabbrev_np(info.si_status);
  if (name == nullptr) return fmt::format("the gRPC host was ended by signal {}", info.si_status);
  return fmt::format("the gRPC host was ended by SIG{}", name);
}

// The host's environment: the resolver's settings and the sanitizers' options, nothing else. The
// copy's proxies are not the host's (a connection dials the address it names), and gRPC's
// tracing would log metadata values, credentials among them.
std::vector<std::string> host_environment() {
  static constexpr std::string_view kKept[] = {"PATH",         "LD_LIBRARY_PATH", "LOCALDOMAIN",  "RES_OPTIONS",
                                               "HOSTALIASES",  "ASAN_OPTIONS",    "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                               "TSAN_OPTIONS"};
  std::vector<std::string> out;
  for (const std::string_view name : kKept) {
    if (const char* value = ::getenv(std::string(name).c_str())) out.push_back(fmt::format("{}={}", name, value));
  }
  // An empty list would give the child ours.
  if (out.empty()) out.emplace_back("PATH=/usr/bin:/bin");
  return out;
}

constexpr int kStoppingCode = 1;  // Cancelled
// The channels a host keeps at most, as the handle's channel cache does: user agents or settings
// that change with each send do not grow a host for as long as it lives.
constexpr std::size_t kChannelsKept = 16;
constexpr std::string_view kStoppingText = "the program is stopping";

}  // namespace

// One host process. Its descriptors, pid and splitter are the thread's alone; the rest is under
// the transport's lock.
struct Host {
  std::vector<std::string> addresses;  // the server addresses it carries; none for the spare
  pid_t pid = -1;
  int pidfd = -1;
  int socket = -1;
  bool spawned = false;
  // The two ends of the socket are apart: a write that fails (the host is going) ends writing,
  // and what the host wrote before is still read, to EOF.
  bool write_ended = false;
  bool read_ended = false;
  std::string end_text;  // why the transport ended it, if it did
  host::RecordSplitter splitter;

  std::deque<std::string> out;  // records to write, the first `written` bytes of the first gone
  std::size_t written = 0;
  // What the socket held for the host after the copy last wrote (SIOCOUTQ), and since when it
  // has held bytes of which the host took none.
  std::size_t unread = 0;
  std::optional<Clock::time_point> waiting_since;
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

  std::string name() const {
    return addresses.empty() ? std::string("the spare") : fmt::format("{}", fmt::join(addresses, ", "));
  }
  bool carries(std::string_view address) const { return std::ranges::find(addresses, address) != addresses.end(); }

  // The memory the host may take, the largest its channels named (host_memory_limit);
  // QUIB_GRPC_HOST_MEMORY_MIB sets it outright, for a test of the bound.
  std::uint64_t memory = 0;
  std::uint64_t memory_limit(std::uint64_t receive_limit) {
    std::uint64_t wanted = host::host_memory_limit(receive_limit);
    if (const char* set = std::getenv("QUIB_GRPC_HOST_MEMORY_MIB")) wanted = std::strtoull(set, nullptr, 10) << 20;
    memory = std::max(memory, wanted);
    return memory;
  }
};

struct RemoteCall::Parts {
  std::shared_ptr<GrpcTransport::State> state;
  ChannelSpec channel;
  std::uint32_t id = 0;
  std::shared_ptr<Host> host;  // set by start, under the lock
};

struct GrpcTransport::State {
  std::filesystem::path program;
  TransportSettings settings;
  std::vector<std::string> environment = host_environment();

  std::mutex mutex;
  bool stopping = false;
  bool stopped = false;
  std::vector<std::shared_ptr<Host>> hosts;  // the live ones that carry addresses
  std::shared_ptr<Host> spare;               // started for the next new address
  bool spare_wanted = false;
  std::vector<std::shared_ptr<Host>> going;  // let go or killed, their exits awaited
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
  // Whether the thread runs; when it could not start, why.
  bool ensure_thread(std::string& error) {
    if (thread.joinable()) return true;
    wake = settings.open_eventfd != nullptr ? settings.open_eventfd() : system_eventfd();
    if (wake < 0) {
      error = fmt::format("eventfd: {}", ::strerror(errno));
      return false;
    }
    thread = std::thread([this] { run(); });
    return true;
  }
  std::size_t processes() const { return hosts.size() + (spare ? 1 : 0); }
  // The host of `address`: its own, the spare, a new one, or past the bound the one that carries
  // the fewest addresses (then calls).
  std::shared_ptr<Host> host_for(const std::string& address);
  // Takes `host` out of the live ones, so a call from now on goes elsewhere.
  void forget(const std::shared_ptr<Host>& host) {
    std::erase(hosts, host);
    if (spare == host) spare = nullptr;
  }

  void run();
  void spawn(Host& host, std::string& error) const;
  void flush(Host& host);
  bool read_from(Host& host);
  void ended(const std::shared_ptr<Host>& host);
  void check_stall(const std::shared_ptr<Host>& host, Clock::time_point now, int& timeout);
  bool spawn_spare();
  void shut_down();
};

std::shared_ptr<Host> GrpcTransport::State::host_for(const std::string& address) {
  for (const auto& host : hosts) {
    if (host->carries(address)) return host;
  }
  std::shared_ptr<Host> host;
  if (spare) {
    host = std::exchange(spare, nullptr);
    host->idle_since = Clock::now();
  } else if (processes() < std::max<std::size_t>(settings.hosts, 1)) {
    host = std::make_shared<Host>();
  } else {
    host = *std::ranges::min_element(hosts, {}, [](const auto& shared) {
      return std::pair(shared->addresses.size(), shared->calls.size());
    });
  }
  host->addresses.push_back(address);
  if (std::ranges::find(hosts, host) == hosts.end()) {
    hosts.push_back(host);
    spare_wanted = settings.spare;
  }
  signal();  // to be spawned, and a spare with it
  return host;
}

// ---- the callers' side ----

void RemoteCall::start(CallStart start, std::shared_ptr<CallSink> sink) {
  GrpcTransport::State& state = *parts_->state;
  std::string error;
  {
    const std::lock_guard lock(state.mutex);
    if (state.stopping) {
      error = kStoppingText;
    } else if (state.ensure_thread(error)) {
      const ChannelSpec& spec = parts_->channel;
      auto host = state.host_for(spec.target + (spec.tls ? " (TLS)" : ""));
      parts_->host = host;
      const auto [channel_id, added] = host->use_channel(spec.key);
      if (added) {
        state.queue(*host, RecordWriter(Kind::Channel, channel_id, 256 + spec.roots.size())
                               .put(spec.target)
                               .put8(spec.tls ? 1 : 0)
                               .put8(spec.validate ? 1 : 0)
                               .put(spec.roots)
                               .put(spec.key_pem)
                               .put(spec.chain_pem)
                               .put64(spec.max_message_size)
                               .put(spec.user_agent)
                               .put64(host->memory_limit(spec.max_message_size))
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
  if (error == kStoppingText) {
    sink->on_lost(kStoppingCode, std::move(error));
    return;
  }
  const std::string text = fmt::format("the gRPC library's process did not start ({})", error);
  transport_log().error("{}", text);
  sink->on_lost(kHostLostCode, text);
}

namespace {

// Queues a record for a call still open on its host; one for a call that ended goes nowhere.
template <class Make>
void send_for(RemoteCall::Parts& parts, Make make) {
  GrpcTransport::State& state = *parts.state;
  const std::lock_guard lock(state.mutex);
  Host* host = parts.host.get();
  if (host == nullptr || state.stopping || host->write_ended || !host->calls.contains(parts.id)) return;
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

GrpcTransport::GrpcTransport(std::filesystem::path program, TransportSettings settings)
    : state_(std::make_shared<State>()) {
  state_->program = std::move(program);
  state_->settings = settings;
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

void GrpcTransport::prepare() {
  const std::lock_guard lock(state_->mutex);
  std::string ignored;  // the call that needs a host says why none starts
  if (!state_->settings.spare || state_->stopping || state_->spare || !state_->ensure_thread(ignored)) return;
  state_->spare_wanted = true;
  state_->signal();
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
      process::ChildCommand{program.string(), {std::to_string(::getpid())}, environment, {{pair[1], 3}}});
  ::close(pair[1]);
  if (!spawned) {
    ::close(pair[0]);
    error = fmt::format("{}: {}", program.string(), spawned.error().message());
    return;
  }
  const pid_t pid = *spawned;
  // Without its pidfd the host's end would never be seen, and its calls would wait for good.
  const int pidfd = settings.open_pidfd != nullptr ? settings.open_pidfd(pid) : system_pidfd(pid);
  if (pidfd < 0) {
    error = fmt::format("pidfd_open: {}", ::strerror(errno));
    ::close(pair[0]);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  host.pid = pid;
  host.pidfd = pidfd;
  host.socket = pair[0];
  ::fcntl(host.socket, F_SETFL, ::fcntl(host.socket, F_GETFL) | O_NONBLOCK);
  host.spawned = true;
}

namespace {

// What the socket holds that the host has not read yet.
std::size_t unread_by(const Host& host) {
  int unread = 0;
  return ::ioctl(host.socket, SIOCOUTQ, &unread) == 0 && unread > 0 ? static_cast<std::size_t>(unread) : 0;
}

}  // namespace

// Under the lock: writes what the socket takes now, never waiting, many records a call. Only
// this thread writes to a host, so what the socket holds for it shrinks between two writes only
// as the host reads: that is how a host that takes nothing is seen.
void GrpcTransport::State::flush(Host& host) {
  if (host.write_ended) return;
  if (host.unread > 0 || !host.out.empty()) {
    const std::size_t unread = unread_by(host);
    if (unread < host.unread) host.waiting_since = Clock::now();  // it took some
    host.unread = unread;
  }
  bool wrote_any = false;
  while (!host.out.empty() && !host.write_ended) {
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
      host.write_ended = true;  // the host is going: what it wrote is still read, its exit says how
      break;
    }
    wrote_any = true;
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
  if (host.write_ended) {
    host.out.clear();
    return;
  }
  if (wrote_any) host.unread = unread_by(host);
  if (host.unread == 0 && host.out.empty()) {
    host.waiting_since.reset();
  } else if (!host.waiting_since) {
    host.waiting_since = Clock::now();
  }
}

// Reads what the socket holds and gives each record to its call, with no lock held. True when
// it stopped with more perhaps to read (a bound on reads, so other hosts get their turn).
bool GrpcTransport::State::read_from(Host& host) {
  for (int reads = 0; reads < 64 && !host.read_ended; ++reads) {
    auto [at, size] = host.splitter.room();
    const ssize_t got = ::read(host.socket, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) {
      host.read_ended = true;
      return false;
    }
    host.splitter.wrote(static_cast<std::size_t>(got));
    while (auto record = host.splitter.next()) {
      if (record->kind == Kind::Log) {
        host::RecordReader in(record->body);
        const std::uint8_t severity = in.get8();
        const std::string_view line = in.view();
        const auto level = severity >= 2 ? spdlog::level::err : severity == 1 ? spdlog::level::info : spdlog::level::debug;
        std::string name;
        {
          const std::lock_guard lock(mutex);
          name = host.name();
        }
        transport_log().log(level, "gRPC library ({}): {}", name, line);
        continue;
      }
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
    // A stream socket reads short only once it is empty: the poll says when more comes.
    if (static_cast<std::size_t>(got) < size) return false;
  }
  return !host.read_ended;
}

// The host exited: all it wrote is given first, then each call it carried fails.
void GrpcTransport::State::ended(const std::shared_ptr<Host>& host) {
  while (host->socket >= 0 && read_from(*host)) {
  }
  siginfo_t info{};
  int waited = 0;
  do {
    waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(host->pidfd), &info, WEXITED);
  } while (waited < 0 && errno == EINTR);
  std::map<std::uint32_t, std::shared_ptr<CallSink>> calls;
  std::string text;
  std::string name;
  {
    const std::lock_guard lock(mutex);
    forget(host);
    std::erase(going, host);
    calls.swap(host->calls);
    host->out.clear();
    if (!host->end_text.empty()) {
      text = host->end_text;
    } else if (waited == 0 && info.si_code == CLD_EXITED && info.si_status == host::kOutOfMemoryExit) {
      text = fmt::format("the gRPC host ran out of memory (limit {} MiB)", host->memory >> 20);
    } else {
      text = waited == 0 ? stopped_text(info) : std::string("the gRPC host ended");
    }
    name = host->name();
  }
  close_fd(host->socket);
  close_fd(host->pidfd);
  if (!calls.empty()) {
    transport_log().warn("The gRPC library's process for {} stopped ({}); {} calls failed with it", name, text,
                         calls.size());
  }
  for (auto& [id, sink] : calls) sink->on_lost(kHostLostCode, text);
}

// Under the lock, after a flush: a host that took none of the bytes waiting for it within the
// stall time is stopped or wedged (SIGSTOP, a debugger): it is killed, its calls fail once its
// exit is seen, and a call from now on starts another.
void GrpcTransport::State::check_stall(const std::shared_ptr<Host>& host, Clock::time_point now, int& timeout) {
  if (host->write_ended || !host->waiting_since) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*host->waiting_since + settings.stall - now);
  if (left.count() > 0) {
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count() + 1, INT_MAX));
    timeout = timeout < 0 ? wait : std::min(timeout, wait);
    return;
  }
  const auto stall = settings.stall.count();
  host->end_text = fmt::format("the gRPC host took nothing from the program for {} and was ended",
                               stall % 1000 == 0 ? fmt::format("{} s", stall / 1000) : fmt::format("{} ms", stall));
  ::kill(host->pid, SIGKILL);
  host->write_ended = true;
  host->out.clear();
  forget(host);
  going.push_back(host);
}

// Whether a spare was started (or failed to start) now. It is handed over only once started.
bool GrpcTransport::State::spawn_spare() {
  {
    const std::lock_guard lock(mutex);
    if (!std::exchange(spare_wanted, false) || spare || processes() >= settings.hosts) return false;
  }
  auto started = std::make_shared<Host>();
  std::string error;
  spawn(*started, error);
  if (!started->spawned) {
    transport_log().warn("The spare gRPC process did not start ({})", error);
    return true;
  }
  const std::lock_guard lock(mutex);
  started->idle_since = Clock::now();
  spare = std::move(started);
  return true;
}

void GrpcTransport::State::run() {
  while (true) {
    std::vector<std::shared_ptr<Host>> to_spawn;
    {
      const std::lock_guard lock(mutex);
      if (stopping) break;
      for (auto& host : hosts) {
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
        forget(host);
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
      std::vector<std::shared_ptr<Host>> live = hosts;
      if (spare) live.push_back(spare);
      for (const auto& host : live) {
        if (!host->spawned) continue;
        if (host->calls.empty()) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(host->idle_since + settings.idle - now);
          if (left.count() <= 0) {
            // Idle: its socket closes and it exits; a call from now on starts another.
            forget(host);
            going.push_back(host);
            close_fd(host->socket);
            host->read_ended = host->write_ended = true;
            host->out.clear();
            continue;
          }
          const int wait = static_cast<int>(std::min<std::int64_t>(left.count() + 1, INT_MAX));
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        flush(*host);
        check_stall(host, now, timeout);
      }
      live = hosts;
      if (spare) live.push_back(spare);
      live.insert(live.end(), going.begin(), going.end());
      for (const auto& host : live) {
        if (!host->spawned) continue;
        Polled entry{host};
        if (!host->read_ended) {
          entry.socket = fds.size();
          const bool writing = !host->write_ended && !host->out.empty();
          fds.push_back({host->socket, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        }
        entry.pidfd = fds.size();
        fds.push_back({host->pidfd, POLLIN, 0});
        polled.push_back(std::move(entry));
      }
    }
    // The spare starts once what calls wait on is written, and is polled from the next turn.
    if (spawn_spare()) continue;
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
    all = std::move(hosts);
    hosts.clear();
    if (spare) all.push_back(std::exchange(spare, nullptr));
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
    if (::poll(&exit, 1, 2000) <= 0) ::kill(host->pid, SIGKILL);
    int status = 0;
    while (::waitpid(host->pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(host->pidfd);
  }
  for (auto& sink : calls) sink->on_lost(kStoppingCode, std::string(kStoppingText));
}

}  // namespace quib::grpc
