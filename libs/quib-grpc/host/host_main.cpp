// quib-grpc-host: the gRPC library in a process of its own, beside the copy that started it. The
// library keeps its debug assertions in Debian's build, and a server's answer can reach some of
// them: here one ends this process and the calls it carried, never the copy.
//
// It proxies generic calls and nothing more: the copy sends channels (target and credentials)
// and calls (method path, metadata, messages as bytes, credits to read), and gets back headers,
// messages and statuses (host_protocol.hpp) over the socket on descriptor 3. Each channel's
// connection is carried by a relay of the host's own (frame_relay.hpp), which dials, makes TLS
// and reads the frames gRPC 1.51 hides. It ends when that
// socket closes, and with its parent (PR_SET_PDEATHSIG, and a check that the parent is still the
// one that started it, for a parent that went first).
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "frame_relay.hpp"
#include "host_protocol.hpp"

namespace {

using namespace quib::grpc::host;

constexpr int kSocket = 3;

// What goes back to the copy. A record with nothing queued ahead of it is written at once by
// the thread that made it, if the socket takes it without waiting (so a stream's reply costs
// one system call, no wake-up of another thread); the rest is written by one thread of its own,
// so that no gRPC thread waits on the socket: whatever queued while it wrote goes in one write.
class Outbox {
 public:
  void send(std::string record) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      if (!writing_ && queue_.empty()) {
        const std::size_t wrote = write_now(record);
        if (wrote == record.size()) return;
        record.erase(0, wrote);
      }
      wake = queue_.empty() && !writing_;
      queue_.push_back(std::move(record));
    }
    if (wake) ready_.notify_one();
  }
  // The writer's loop; a failed write means the copy is gone, and so is this process.
  [[noreturn]] void run() {
    std::vector<std::string> batch;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        writing_ = false;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        writing_ = true;
        batch.swap(queue_);
      }
      write_all(batch);
      batch.clear();
    }
  }

 private:
  // The bytes of `record` the socket took now; a failed write is the writer's to meet.
  static std::size_t write_now(const std::string& record) {
    while (true) {
      const ssize_t wrote = ::send(kSocket, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote >= 0) return static_cast<std::size_t>(wrote);
      if (errno != EINTR) return 0;
    }
  }
  static void write_all(const std::vector<std::string>& records) {
    std::size_t next = 0;     // the first record not wholly written
    std::size_t offset = 0;   // of it, the bytes written
    while (next < records.size()) {
      iovec parts[256];
      int count = 0;
      for (std::size_t i = next; i < records.size() && count < 256; ++i, ++count) {
        const std::size_t skip = i == next ? offset : 0;
        parts[count].iov_base = const_cast<char*>(records[i].data() + skip);
        parts[count].iov_len = records[i].size() - skip;
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t wrote = ::sendmsg(kSocket, &message, MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) ::_exit(0);
      while (wrote > 0) {
        const std::size_t left = records[next].size() - offset;
        if (static_cast<std::size_t>(wrote) < left) {
          offset += static_cast<std::size_t>(wrote);
          break;
        }
        wrote -= static_cast<ssize_t>(left);
        ++next;
        offset = 0;
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> queue_;
  bool writing_ = false;  // the writer is awake and takes what queues next
};

Outbox outbox;

// The library's log lines go to the copy's log, as records: the host's standard error is the
// copy's, which an in-process `quib call` prints to its user.
void log_to_copy(gpr_log_func_args* args) {
  const std::uint8_t severity = args->severity == GPR_LOG_SEVERITY_ERROR ? 2 : args->severity == GPR_LOG_SEVERITY_INFO ? 1 : 0;
  outbox.send(RecordWriter(Kind::Log, 0).put8(severity).put(args->message != nullptr ? args->message : "").finish());
}

// Message bytes carried since the heap was last trimmed. The heap is given back once the calls
// that carried this much have all ended: gRPC's threads each keep freed blocks in arenas of
// their own, which held tens of megabytes after a few calls of 4 MB.
std::atomic<std::size_t> carried{0};
constexpr std::size_t kTrimAfter = std::size_t{8} << 20;

void count_carried(std::size_t bytes) { carried.fetch_add(bytes, std::memory_order_relaxed); }

Entries entries_of(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) {
  Entries out;
  out.reserve(metadata.size());
  for (const auto& [key, value] : metadata) out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  return out;
}

::grpc::ByteBuffer buffer_of(std::string_view bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

// The library takes an int, -1 for no limit.
int size_argument(std::uint64_t limit) { return limit >= static_cast<std::uint64_t>(INT_MAX) ? -1 : static_cast<int>(limit); }

struct ChannelSpec {
  std::string target;
  bool tls = false;
  bool validate = true;
  std::string roots;
  std::string key;
  std::string chain;
  std::uint64_t max_message_size = 0;
  std::string user_agent;
};

// The target's host and port; an IPv6 address loses its brackets.
RelayTarget relay_target(const ChannelSpec& spec) {
  RelayTarget target;
  const std::size_t colon = spec.target.rfind(':');
  target.host = spec.target.substr(0, colon);
  target.port = colon == std::string::npos ? "" : spec.target.substr(colon + 1);
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.tls = spec.tls;
  target.validate = spec.validate;
  target.roots = spec.roots;
  target.key = spec.key;
  target.chain = spec.chain;
  target.max_message_size = spec.max_message_size;
  return target;
}

// A channel on a connection of its own, whose bytes the relay carries (frame_relay.hpp): gRPC
// speaks plain HTTP/2 into a socket pair, and the relay dials, makes TLS and reads the frames.
struct Connection {
  std::unique_ptr<FrameRelay> relay;
  std::shared_ptr<::grpc::Channel> channel;
};

Connection make_channel(const ChannelSpec& spec) {
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(size_argument(spec.max_message_size));
  arguments.SetMaxSendMessageSize(size_argument(spec.max_message_size));
  if (!spec.user_agent.empty()) arguments.SetUserAgentPrefix(spec.user_agent);
  // gRPC 1.51's retry layer reads a response's status without checking that there is one: a
  // server whose trailers hold no grpc-status made it abort. Without it such a call fails as
  // UNKNOWN "No status received", and a refused call fails rather than going again unasked.
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // What the server sees is what a channel that dialled itself sends: the target as the
  // authority (a channel on a descriptor otherwise names a made-up one) and the scheme of TLS.
  arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, spec.target);
  arguments.SetString(GRPC_ARG_HTTP2_SCHEME, spec.tls ? "https" : "http");
  Connection made;
  int grpc_end = -1;
  std::string error;
  made.relay = FrameRelay::start(relay_target(spec), grpc_end, error);
  if (!made.relay) {
    std::fprintf(stderr, "quib-grpc-host: no connection could be made: %s\n", error.c_str());
    ::_exit(4);
  }
  made.channel = ::grpc::CreateCustomInsecureChannelFromFd(spec.target, grpc_end, arguments);
  return made;
}

// One call. The gRPC library forbids starting an operation once a call is done, so the reader
// holds the call until its reads end and the writer until the half-close or a cancel; a record
// for a side that let go starts nothing. Operations start outside the lock: the library may run
// a callback inside the Start that begins it.
class HostCall final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  HostCall(std::uint32_t id, std::shared_ptr<::grpc::Channel> channel, std::shared_ptr<Reach> reach)
      : id_(id), channel_(std::move(channel)), reach_(std::move(reach)) {}

  void start(const std::string& path, const Entries& metadata, std::uint64_t deadline_ms, bool has_message,
             std::string_view message, std::uint32_t credits) {
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    if (deadline_ms > 0) context_.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
    ::grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&context_, path, ::grpc::StubOptions(), this);
    bool read = false;
    {
      // The callbacks read these under the lock once the call starts.
      const std::lock_guard lock(mutex_);
      writer_held_ = !has_message;
      credits_ = credits;
      read = take_read();
    }
    AddMultipleHolds(has_message ? 1 : 2);
    if (has_message) {
      write_buffer_ = buffer_of(message);
      StartWriteLast(&write_buffer_, ::grpc::WriteOptions());
    }
    if (read) StartRead(&read_buffer_);
    StartCall();
  }

  // ---- records from the copy (the socket's reader) ----

  // A write that comes while one runs waits behind it: the copy keeps a few in flight (it bounds
  // them), so a client stream does not wait a trip through the socket for each message.
  void write(std::string_view bytes) {
    bool start = false;
    bool refused = false;
    {
      const std::lock_guard lock(mutex_);
      if (!writer_held_) {
        refused = true;
      } else if (writing_) {
        waiting_writes_.push_back(buffer_of(bytes));
      } else {
        start = true;
        writing_ = true;
        write_buffer_ = buffer_of(bytes);
      }
    }
    if (start) StartWrite(&write_buffer_);
    if (refused) {
      // Behind any write still waiting to be told of.
      reach_->when_known([id = id_](bool) { outbox.send(RecordWriter(Kind::WriteDone, id).put8(0).finish()); });
    }
  }

  void half_close() {
    {
      const std::lock_guard lock(mutex_);
      if (!writer_held_ || writing_) return;
      writer_held_ = false;
    }
    StartWritesDone();
    RemoveHold();
  }

  void read(std::uint32_t credits) {
    bool read = false;
    {
      const std::lock_guard lock(mutex_);
      credits_ += credits;
      read = take_read();
    }
    if (read) StartRead(&read_buffer_);
  }

  // The copy's reader took `bytes` of what was read ahead: reads may go on.
  void taken(std::uint64_t bytes) {
    bool read = false;
    {
      const std::lock_guard lock(mutex_);
      bytes_ahead_ -= std::min(bytes, bytes_ahead_);
      read = take_read();
    }
    if (read) StartRead(&read_buffer_);
  }

  void cancel() {
    context_.TryCancel();
    int holds = 0;
    {
      const std::lock_guard lock(mutex_);
      holds = let_go_writer() + (!reading_ && std::exchange(reader_held_, false) ? 1 : 0);
    }
    for (int i = 0; i < holds; ++i) RemoveHold();
  }

  // ---- the library's callbacks ----

  // The library may run this and a read's callback at once on two threads: the records of the
  // reads wait for the headers' record, so the copy always hears the headers first. The outbox
  // only queues, so it is called under the call's lock to keep that order.
  void OnReadInitialMetadataDone(bool ok) override {
    RecordWriter record(Kind::Headers, id_);
    record.put8(ok ? 1 : 0);
    record.put(ok ? entries_of(context_.GetServerInitialMetadata()) : Entries{});
    const std::lock_guard lock(mutex_);
    outbox.send(record.finish());
    headers_sent_ = true;
    for (std::string& held : held_) outbox.send(std::move(held));
    held_.clear();
  }

  void OnReadDone(bool ok) override {
    std::uint64_t read_bytes = 0;
    if (ok) {
      std::vector<::grpc::Slice> slices;
      if (!read_buffer_.Valid() || !read_buffer_.Dump(&slices).ok()) {
        send_after_headers(RecordWriter(Kind::BadMessage, id_).finish());
      } else {
        const std::size_t length = read_buffer_.Length();
        read_bytes = length;
        count_carried(length);
        RecordWriter record(Kind::Message, id_, length + 4);
        record.put32(static_cast<std::uint32_t>(length));
        for (const auto& slice : slices) record.append(std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()));
        send_after_headers(record.finish());
      }
      read_buffer_.Clear();
    } else {
      send_after_headers(RecordWriter(Kind::ReadsEnd, id_).finish());
    }
    bool read = false;
    int holds = 0;
    {
      const std::lock_guard lock(mutex_);
      reading_ = false;
      bytes_ahead_ += read_bytes;
      if (ok) {
        read = take_read();
        // Cancelled while the read ran: the reader lets go now.
        if (!read && !reads_ended_ && cancelled_ && std::exchange(reader_held_, false)) holds = 1;
      } else {
        reads_ended_ = true;
        // The server's side is over: nothing more the copy writes goes out.
        holds = let_go_writer() + (std::exchange(reader_held_, false) ? 1 : 0);
      }
    }
    if (read) StartRead(&read_buffer_);
    for (int i = 0; i < holds; ++i) RemoveHold();
  }

  // Each write is answered, in order: the ones waiting behind a failed write (or a writer that
  // lets go) fail with it.
  void OnWriteDone(bool ok) override {
    bool release = false;
    bool next = false;
    std::size_t failed = 0;
    {
      const std::lock_guard lock(mutex_);
      next = ok && !writer_going_ && !waiting_writes_.empty();
      if (next) {
        write_buffer_ = std::move(waiting_writes_.front());
        waiting_writes_.pop_front();
      } else {
        writing_ = false;
        failed = waiting_writes_.size();
        waiting_writes_.clear();
        release = writer_held_ && writer_going_;
        if (release) writer_held_ = false;
      }
    }
    // A write is told of as gone once the relay has reached the server, the bytes gRPC wrote
    // before then waiting in the socket pair; told as not gone when it never does.
    reach_->when_known([id = id_, ok, failed](bool reached) {
      outbox.send(RecordWriter(Kind::WriteDone, id).put8(ok && reached ? 1 : 0).finish());
      for (std::size_t i = 0; i < failed; ++i) outbox.send(RecordWriter(Kind::WriteDone, id).put8(0).finish());
    });
    if (next) StartWrite(&write_buffer_);
    if (release) RemoveHold();
  }

  void OnDone(const ::grpc::Status& status) override;

 private:
  void send_after_headers(std::string record) {
    const std::lock_guard lock(mutex_);
    if (headers_sent_) {
      outbox.send(std::move(record));
    } else {
      held_.push_back(std::move(record));
    }
  }

  // Under the lock: whether a read starts now (one at a time, while credits last and less than
  // the read-ahead's bytes wait for the copy's reader).
  bool take_read() {
    if (reading_ || reads_ended_ || !reader_held_ || cancelled_ || credits_ == 0) return false;
    if (bytes_ahead_ >= kReadAheadBytes) return false;
    --credits_;
    reading_ = true;
    return true;
  }
  // Under the lock: the writer's hold to remove now (1), or once its write is done (0).
  int let_go_writer() {
    cancelled_ = true;
    if (!writer_held_) return 0;
    if (writing_) {
      writer_going_ = true;
      return 0;
    }
    writer_held_ = false;
    return 1;
  }

  const std::uint32_t id_;
  std::shared_ptr<::grpc::Channel> channel_;
  const std::shared_ptr<Reach> reach_;  // of the channel's connection
  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  std::deque<::grpc::ByteBuffer> waiting_writes_;  // behind the one being written
  std::mutex mutex_;
  std::uint32_t credits_ = 0;
  std::uint64_t bytes_ahead_ = 0;  // read and sent, not yet taken by the copy's reader
  bool reading_ = false;
  bool reads_ended_ = false;
  bool writing_ = false;
  bool reader_held_ = true;
  bool writer_held_ = false;
  bool writer_going_ = false;  // lets go once its write is done
  bool cancelled_ = false;     // the call is ending: no read starts
  bool headers_sent_ = false;
  std::vector<std::string> held_;  // read records that came before the headers' record
};

struct KeptChannel {
  ChannelSpec spec;
  Connection connection;
  bool respecified = false;  // the connection is of the settings before
};

// Connections replaced while calls still ran on them: each goes once gRPC let go of it.
std::vector<std::unique_ptr<FrameRelay>> retired;  // the reader's alone

void retire(Connection& connection) {
  connection.channel.reset();
  if (connection.relay) retired.push_back(std::move(connection.relay));
  std::erase_if(retired, [](const std::unique_ptr<FrameRelay>& relay) { return relay->finished(); });
}

std::mutex calls_mutex;
std::map<std::uint32_t, std::shared_ptr<HostCall>> calls;  // until their OnDone

std::map<std::uint32_t, KeptChannel> channels;              // the reader's alone

std::shared_ptr<HostCall> find_call(std::uint32_t id) {
  const std::lock_guard lock(calls_mutex);
  auto found = calls.find(id);
  return found == calls.end() ? nullptr : found->second;
}

// OnDone is the library's last word on a call: the reactor may go in it (or with the reader's
// last use of it), and the library touches it no more.
void HostCall::OnDone(const ::grpc::Status& status) {
  outbox.send(RecordWriter(Kind::Done, id_)
                  .put32(static_cast<std::uint32_t>(status.error_code()))
                  .put(status.error_message())
                  .put(entries_of(context_.GetServerTrailingMetadata()))
                  .finish());
  std::shared_ptr<HostCall> gone;
  bool trim = false;
  {
    const std::lock_guard lock(calls_mutex);
    if (auto found = calls.find(id_); found != calls.end()) {
      gone = std::move(found->second);
      calls.erase(found);
    }
    trim = calls.empty() && carried.load(std::memory_order_relaxed) >= kTrimAfter;
    if (trim) carried.store(0, std::memory_order_relaxed);
  }
  if (trim) ::malloc_trim(0);
}

// The backstop under every bound of the calls: the system refuses this host memory past the
// largest limit its channels named, and the host then ends with kOutOfMemoryExit, which the copy
// words as such. gRPC's allocator aborts on a failed malloc (errno ENOMEM); C++ allocations
// reach the new handler.
std::uint64_t memory_limit = 0;

void bound_memory(std::uint64_t limit) {
  if (limit <= memory_limit) return;
  memory_limit = limit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadows take terabytes of address space
  const rlimit bound{limit, RLIM_INFINITY};
  ::setrlimit(RLIMIT_DATA, &bound);
#endif
}

[[noreturn]] void out_of_memory() { ::_exit(kOutOfMemoryExit); }

void on_abort(int) {
  if (errno == ENOMEM) ::_exit(kOutOfMemoryExit);
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void handle(const RecordSplitter::Record& record) {
  RecordReader in(record.body);
  switch (record.kind) {
    case Kind::Channel: {
      ChannelSpec spec;
      spec.target = in.text();
      spec.tls = in.get8() != 0;
      spec.validate = in.get8() != 0;
      spec.roots = in.text();
      spec.key = in.text();
      spec.chain = in.text();
      spec.max_message_size = in.get64();
      spec.user_agent = in.text();
      if (const std::uint64_t limit = in.get64(); in.ok()) bound_memory(limit);
      KeptChannel& kept = channels[record.id];
      kept.spec = std::move(spec);
      kept.respecified = true;
      return;
    }
    case Kind::Start: {
      const std::uint32_t channel_id = in.get32();
      const std::string path = in.text();
      const Entries metadata = in.entries();
      const std::uint64_t deadline = in.get64();
      const std::uint8_t flags = in.get8();
      const std::string_view message = in.view();
      const std::uint32_t credits = in.get32();
      auto found = channels.find(channel_id);
      if (!in.ok() || found == channels.end()) ::_exit(3);  // the copy and this program disagree
      KeptChannel& kept = found->second;
      // A connection that ended (or was never made) is not used again: a new one is dialled.
      // The new one is made before the old goes: gRPC shuts its callback queue down with the
      // last channel and makes it again under calls still ending (it crashed there).
      if (!kept.connection.channel || kept.respecified || !kept.connection.relay->claim()) {
        Connection fresh = make_channel(kept.spec);
        retire(kept.connection);
        kept.connection = std::move(fresh);
        kept.respecified = false;
      }
      count_carried(message.size());
      auto started = std::make_shared<HostCall>(record.id, kept.connection.channel, kept.connection.relay->reach());
      {
        const std::lock_guard lock(calls_mutex);
        calls[record.id] = started;
      }
      started->start(path, metadata, deadline, (flags & kHasMessage) != 0, message, credits);
      return;
    }
    default: break;
  }
  // A record for a call that is gone is passed over.
  const std::shared_ptr<HostCall> call = find_call(record.id);
  if (call == nullptr) return;
  switch (record.kind) {
    case Kind::Write: {
      const std::string_view bytes = in.view();
      count_carried(bytes.size());
      call->write(bytes);
      break;
    }
    case Kind::HalfClose: call->half_close(); break;
    case Kind::Read: call->read(in.get32()); break;
    case Kind::Taken: call->taken(in.get64()); break;
    case Kind::Cancel: call->cancel(); break;
    default: break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the copy, however it ends; a copy gone before this line leaves another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2 || std::to_string(::getppid()) != argv[1]) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(out_of_memory);
  std::signal(SIGABRT, on_abort);
  // Blocks of 256 KiB and more are mapped on their own and go back when freed, as in the copy:
  // glibc otherwise raises that threshold and keeps such blocks in its arenas.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::thread([] { outbox.run(); }).detach();
  gpr_set_log_function(log_to_copy);
  // The library's start (its threads, resolvers, pollers) before the first record: a host
  // started ahead of need then has it done when a call comes.
  grpc_init();
  RecordSplitter splitter;
  while (true) {
    auto [at, size] = splitter.room();
    const ssize_t got = ::read(kSocket, at, size);
    if (got < 0 && errno == EINTR) continue;
    // The copy closed its end (it stops, or this process was idle): the calls go with it.
    if (got <= 0) ::_exit(0);
    splitter.wrote(static_cast<std::size_t>(got));
    while (auto record = splitter.next()) handle(*record);
  }
}
