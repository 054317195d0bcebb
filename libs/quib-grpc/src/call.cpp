// The four kinds of call over the gRPC library's callback API. Each is a bidirectional stream
// underneath (the wire does not tell them apart): a unary or server-streaming call writes its
// one message together with the half-close, a unary or client-streaming call reads its response
// and reads on to the trailers. Completions arrive on the gRPC library's threads and wake the
// waiting coroutine through a bell; no thread waits on the network.
//
// The gRPC library forbids starting an operation once a call is done, so the sides that start
// operations from outside its callbacks (a stream's reader, a client stream's writer) each hold
// the call open ("a hold") until they have started their last one. The writer lets go as soon
// as the call is ending, so a server that answers before the client stream ends is not kept
// waiting for it.
//
// The codec's reading side is here too: a received message that does not decode as the method's
// output type ends the call's reading with Internal, as gRPC's own codecs do.
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <variant>

#include "client.hpp"
#include "quib/codec/base64.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/grpc/log.hpp"
#include "quib/plugins/async.hpp"

// gRPC's own writer of its log lines (what it writes with no function of ours set); exported by
// its library, declared only in its internal headers.
void gpr_default_log(gpr_log_func_args* args);

namespace quib::grpc {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;

spdlog::logger& manager_log() { return log("quib_grpc::manager"); }

// Binary values arrive decoded; the records keep them as base64, as they travel. A text value is
// kept as received, but for bytes that are not UTF-8 (U+FFFD): the records hold JSON text.
MetadataEntries received_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) {
  MetadataEntries out;
  out.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    std::string name(key.data(), key.size());
    const std::string_view bytes(value.data(), value.size());
    std::string text = name.ends_with("-bin") ? codec::base64_encode(bytes) : codec::lossy_utf8(bytes);
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

// A buffer the library will accept: an empty message too is a valid, zero-length buffer (the
// library aborts on one that was never given any data).
::grpc::ByteBuffer buffer_of(const std::string& bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(::grpc::ByteBuffer& buffer) {
  std::string out;
  std::vector<::grpc::Slice> slices;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  // Sized once: grown slice by slice, a message's string would hold up to twice its bytes,
  // which the stream's byte budgets do not count.
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  buffer.Clear();
  return out;
}

// What writes the call starts before it starts, and how its reads go.
enum class CallShape : std::uint8_t { Unary, ServerStreaming, ClientStreaming, Bidirectional };

// Without a background poller the gRPC library serves callback calls from one queue with
// threads of its own, shut down and joined when its last channel goes and made anew for the next
// call; that churn crashed inside the library (a double free as its threads end), and a channel
// that goes on one of those threads would join it from itself. A channel that is never started
// and never let go keeps the queue for the life of the program.
void keep_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    static auto* const channel = new std::shared_ptr<::grpc::Channel>(
        make_channel("127.0.0.1:9", ::grpc::InsecureChannelCredentials(), ::grpc::ChannelArguments()));
    static auto* const context = new ::grpc::ClientContext;
    static auto* const reactor = new ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
    ::grpc::GenericStub(*channel).PrepareBidiStreamingCall(context, "/quib.keep/Queue", ::grpc::StubOptions(), reactor);
  });
}

// gRPC's log, which writes an assertion's line just before it aborts. The assertions a peer's
// answer can reach, inside the library's answer to whether a call ended with trailers alone (see
// CallCore::InternalTrailersOnly), are thrown instead, on the thread that asks, back to that
// question. Every other line goes to gRPC's own writer.
struct TrailersOnlyAssertion {
  std::string line;
};

constexpr std::string_view kAssertionFailed = "assertion failed: ";

thread_local bool asking_trailers_only = false;

class AskingTrailersOnly {
 public:
  AskingTrailersOnly() { asking_trailers_only = true; }
  ~AskingTrailersOnly() { asking_trailers_only = false; }
  AskingTrailersOnly(const AskingTrailersOnly&) = delete;
  AskingTrailersOnly& operator=(const AskingTrailersOnly&) = delete;
};

void log_from_grpc(gpr_log_func_args* args) {
  if (asking_trailers_only && args->severity == GPR_LOG_SEVERITY_ERROR &&
      std::string_view(args->message).starts_with(kAssertionFailed)) {
    std::string line = fmt::format("{}:{}] {}", args->file, args->line, args->message);
    // gpr_log made the line with vasprintf and frees it once this returns, which the throw skips.
    std::free(const_cast<char*>(args->message));
    throw TrailersOnlyAssertion{std::move(line)};
  }
  gpr_default_log(args);
}

void catch_trailers_only_assertion() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(log_from_grpc); });
}

bool writes_one(CallShape shape) { return shape == CallShape::Unary || shape == CallShape::ServerStreaming; }
bool reads_one(CallShape shape) { return shape == CallShape::Unary || shape == CallShape::ClientStreaming; }

constexpr int kInternal = 13;

// Whether received bytes decode as the method's output type: none, or the decoder's text.
using Decoder = std::function<std::optional<std::string>(const std::string& bytes)>;

Decoder decoder_of(std::shared_ptr<GrpcClientConnection::Impl> impl, std::string type) {
  return [impl = std::move(impl), type = std::move(type)](const std::string& bytes) -> std::optional<std::string> {
    const std::shared_lock lock(impl->pool_lock);
    const pb::Descriptor* descriptor = impl->pool->message(type);
    if (descriptor == nullptr) return std::nullopt;  // found with the method; message_to_json tells
    auto decoded = decode_message(*impl->pool, descriptor, bytes);
    if (!decoded) return decoded.error().message();
    return std::nullopt;
  };
}

}  // namespace

// One call. Shared by the operation or stream that reads it and the task that writes its client
// stream; the gRPC library holds it (through `self_`) from the start to its OnDone.
class CallCore final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  // Starts the call. `message`: the one message of a unary or server-streaming call.
  static std::shared_ptr<CallCore> start(std::shared_ptr<::grpc::Channel> channel, const std::string& path,
                                         const MetadataEntries& metadata, CallShape shape,
                                         const std::string* message, Decoder decode) {
    keep_callback_queue();
    catch_trailers_only_assertion();
    auto core = std::make_shared<CallCore>(std::move(channel), shape, std::move(decode));
    add_metadata(core->context_, metadata);
    core->self_ = core;
    ::grpc::GenericStub stub(core->channel_);
    stub.PrepareBidiStreamingCall(&core->context_, path, ::grpc::StubOptions(), core.get());
    core->reader_held_ = !reads_one(shape);
    core->writer_held_ = !writes_one(shape);
    const int holds = (core->reader_held_ ? 1 : 0) + (core->writer_held_ ? 1 : 0);
    if (holds > 0) core->AddMultipleHolds(holds);
    if (writes_one(shape)) {
      core->write_buffer_ = buffer_of(*message);
      core->StartWriteLast(&core->write_buffer_, ::grpc::WriteOptions());
    }
    // A stream's first read is asked for at once, too: a message that arrives with the stream's
    // failure (a reset, a close) is given only to a read already waiting, and lost otherwise.
    core->read_pending_ = !reads_one(shape);
    core->StartRead(&core->read_buffer_);
    core->StartCall();
    return core;
  }

  CallCore(std::shared_ptr<::grpc::Channel> channel, CallShape shape, Decoder decode)
      : channel_(std::move(channel)), shape_(shape), decode_(std::move(decode)) {}

  // ---- the gRPC library's callbacks (its threads) ----

  // Asked by the library before OnReadInitialMetadataDone. Its answer is read-only, and asserts
  // (in Debian's gRPC 1.51, which keeps its debug assertions) that a call ending with trailers
  // alone took no headers, encoding each one it took to count them. A response whose header block
  // fails its parse part way (`x-a: v`, then `x-data-bin: !!!`) ends so with the entries before
  // the fault taken, and one whose `te` is not "trailers" holds an entry whose encoding asserts:
  // either would abort the process. The answer there is "trailers alone", as a gRPC built
  // without assertions gives, and the call fails with the status it ended with.
  bool InternalTrailersOnly(const grpc_call* call) const override {
    AskingTrailersOnly asking;
    try {
      return ClientBidiReactor::InternalTrailersOnly(call);
    } catch (const TrailersOnlyAssertion& assertion) {
      manager_log().warn("A response gRPC asserts against ({}): the call ends with trailers alone", assertion.line);
      return true;
    }
  }

  void OnReadInitialMetadataDone(bool ok) override {
    const std::lock_guard lock(mutex_);
    headers_done_ = true;
    headers_ok_ = ok;
    if (ok) {
      headers_ = received_metadata(context_.GetServerInitialMetadata());
    } else {
      finishing_ = true;  // the call failed, or ended with trailers alone
    }
    waiters_.wake_all();
  }

  void OnReadDone(bool ok) override {
    if (reads_one(shape_)) {
      if (ok) {
        std::string bytes = bytes_of(read_buffer_);
        bool second = false;
        {
          const std::lock_guard lock(mutex_);
          second = response_.has_value();
          if (second) {
            // gRPC's protocol gives such a call one message: a second fails it, and nothing more
            // of it is awaited.
            too_many_ = true;
            finishing_ = true;
            waiters_.wake_all();
          } else {
            response_ = std::move(bytes);
          }
        }
        if (second) {
          context_.TryCancel();
          return;
        }
        // On to the trailers, from the callback, where the call is known to be alive.
        StartRead(&read_buffer_);
        return;
      }
      const std::lock_guard lock(mutex_);
      reads_ended_ = true;
      finishing_ = true;
      waiters_.wake_all();
      return;
    }
    bool release = false;
    bool read_on = false;
    // Copied out before the lock: the buffer is this callback's until the next read starts.
    std::string bytes = ok ? bytes_of(read_buffer_) : std::string();
    {
      const std::lock_guard lock(mutex_);
      if (ok && headers_done_ && !headers_ok_) {
        // Drained (see drain_reader); kept, within the read-ahead, for a call that ends well.
        if (has_read_ahead_room()) {
          messages_.push_back(std::move(bytes));
          messages_bytes_ += messages_.back().size();
        } else {
          ahead_dropped_ = true;
        }
        read_on = true;
      } else if (ok) {
        messages_.push_back(std::move(bytes));
        messages_bytes_ += messages_.back().size();
        // The next message is asked for at once, while this one is taken and handled, up to
        // the read-ahead's room; past that the server waits (flow control).
        read_on = has_read_ahead_room() && !finishing_ && reader_held_;
      } else {
        reads_ended_ = true;
        finishing_ = true;
        release = take_hold(reader_held_);
      }
      read_pending_ = read_on;
      waiters_.wake_all();
    }
    if (read_on) StartRead(&read_buffer_);
    if (release) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    const std::lock_guard lock(mutex_);
    write_pending_ = false;
    write_ok_ = ok;
    waiters_.wake_all();
  }

  void OnDone(const ::grpc::Status& status) override {
    std::shared_ptr<CallCore> last;
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      finishing_ = true;
      status_ = GrpcStatus{static_cast<int>(status.error_code()), status.error_message(), {}};
      trailers_ = received_metadata(context_.GetServerTrailingMetadata());
      status_.metadata = metadata_to_map(trailers_);
      waiters_.wake_all();
      last = std::move(self_);
    }
    // `last` may be the final owner: nothing of this call is touched after it goes (its channel
    // may go with it, here on the library's thread: see keep_callback_queue).
  }

  // ---- the reading side ----

  // The response headers, once they came; the status when the call failed first. With status OK
  // and no headers (a response of trailers alone) the headers are empty, and the messages that
  // came ahead of the trailers follow.
  asio::awaitable<std::expected<MetadataEntries, GrpcStatus>> opened() {
    co_await until([this] { return headers_done_ || done_; });
    {
      const std::lock_guard lock(mutex_);
      if (headers_ok_) co_return headers_;
    }
    drain_reader();
    co_await until([this] { return done_; });
    const std::lock_guard lock(mutex_);
    reads_ended_ = true;
    if (status_.code != 0) co_return std::unexpected(status_);
    if (ahead_dropped_) {
      co_return std::unexpected(GrpcStatus{
          kInternal, fmt::format("The server sent more messages ahead of its headers than the {} kept.", kReadAhead),
          {}});
    }
    co_return MetadataEntries{};  // the messages that came ahead, if any, are the stream's
  }

  // A stream's next message; none at the end with status OK; the status otherwise. A message
  // that does not decode ends the reading with Internal and cancels the call.
  asio::awaitable<std::expected<std::optional<std::string>, GrpcStatus>> read() {
    {
      const std::lock_guard lock(mutex_);
      if (undecodable_) co_return std::unexpected(*undecodable_);
    }
    if (start_read()) {
      co_await until([this] { return !messages_.empty() || !read_pending_; });
      std::optional<std::string> message;
      {
        const std::lock_guard lock(mutex_);
        if (!messages_.empty()) {
          message = std::move(messages_.front());
          messages_.pop_front();
          messages_bytes_ -= message->size();
        }
      }
      if (message) {
        resume_reading();
        if (auto failure = decode_(*message)) {
          GrpcStatus status{kInternal, std::move(*failure), {}};
          {
            const std::lock_guard lock(mutex_);
            undecodable_ = status;
          }
          abandon();
          co_return std::unexpected(std::move(status));
        }
        co_return message;
      }
    }
    release_reader();
    co_await until([this] { return done_; });
    const std::lock_guard lock(mutex_);
    if (status_.code != 0) co_return std::unexpected(status_);
    co_return std::nullopt;
  }

  // A unary or client-streaming call's response, after its trailers.
  asio::awaitable<std::expected<UnaryResponse, GrpcStatus>> response() {
    co_await until([this] { return done_; });
    const std::lock_guard lock(mutex_);
    if (too_many_) co_return std::unexpected(GrpcStatus{kInternal, "The server sent more than one message.", {}});
    if (status_.code != 0) co_return std::unexpected(status_);
    if (!response_) {
      co_return std::unexpected(GrpcStatus{kInternal, "Missing response message.", status_.metadata});
    }
    if (auto failure = decode_(*response_)) co_return std::unexpected(GrpcStatus{kInternal, std::move(*failure), {}});
    UnaryResponse out{headers_, std::move(*response_)};
    out.metadata.insert(out.metadata.end(), trailers_.begin(), trailers_.end());
    co_return out;
  }

  MetadataEntries trailers() const {
    const std::lock_guard lock(mutex_);
    return trailers_;
  }

  // ---- the writing side ----

  // False when the call is ending or the write failed: nothing more is sent.
  asio::awaitable<bool> write(std::string bytes) {
    {
      const std::lock_guard lock(mutex_);
      if (!writer_held_ || finishing_) co_return false;
      write_buffer_ = buffer_of(bytes);
      write_pending_ = true;
    }
    StartWrite(&write_buffer_);
    co_await until([this] { return !write_pending_; });
    const std::lock_guard lock(mutex_);
    co_return write_ok_;
  }

  // The client stream has ended: the half-close, and the writer lets go.
  void writes_done() {
    {
      const std::lock_guard lock(mutex_);
      if (!writer_held_ || finishing_) return;
    }
    StartWritesDone();
    release_writer();
  }

  asio::awaitable<void> until_finishing() {
    co_await until([this] { return finishing_; });
  }

  void release_writer() {
    bool release = false;
    {
      const std::lock_guard lock(mutex_);
      release = take_hold(writer_held_);
    }
    if (release) RemoveHold();
  }

  void release_reader() {
    bool release = false;
    {
      const std::lock_guard lock(mutex_);
      release = take_hold(reader_held_);
    }
    if (release) RemoveHold();
  }

  // A call that ended without headers may still have messages: a peer may have sent some ahead
  // of its trailers, and the library gives the trailers (and so the call's end) only once those
  // are read: the reader reads on, keeping what comes up to the read-ahead, until the reads end,
  // and lets go there. Without it such a call never ended, even once its connection closed.
  void drain_reader() {
    {
      const std::lock_guard lock(mutex_);
      if (reads_ended_ || !reader_held_ || read_pending_) return;
      read_pending_ = true;
    }
    StartRead(&read_buffer_);
  }

  // The owner is gone before the call ended: it is cancelled, and lets go.
  void abandon() {
    bool cancel = false;
    {
      const std::lock_guard lock(mutex_);
      cancel = !done_;
      finishing_ = true;
      waiters_.wake_all();
    }
    if (cancel) context_.TryCancel();
    release_reader();
  }

 private:
  // Waits until `ready()` holds; checked under the lock, woken by every change.
  template <class Ready>
  asio::awaitable<void> until(Ready ready) {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<async::Bell> bell;
      {
        const std::lock_guard lock(mutex_);
        if (ready()) co_return;
        bell = waiters_.add(executor);
      }
      co_await async::wait_for(std::move(bell));
    }
  }

  // Whether a message is there or on its way: one waits, or a read runs or is started.
  bool start_read() {
    {
      const std::lock_guard lock(mutex_);
      if (!messages_.empty() || read_pending_) return true;
      if (reads_ended_ || !reader_held_) return false;
      read_pending_ = true;
    }
    StartRead(&read_buffer_);
    return true;
  }

  // A read stopped by a full read-ahead goes on once a message is taken.
  void resume_reading() {
    {
      const std::lock_guard lock(mutex_);
      if (read_pending_ || reads_ended_ || finishing_ || !reader_held_ || !has_read_ahead_room()) return;
      read_pending_ = true;
    }
    StartRead(&read_buffer_);
  }

  // A stream's messages read ahead of the reader at most, in number and in bytes: past either
  // the server waits (flow control). One message is always let in, however large.
  static constexpr std::size_t kReadAhead = 32;
  static constexpr std::size_t kReadAheadBytes = std::size_t{4} << 20;

  // Under the lock.
  bool has_read_ahead_room() const { return messages_.size() < kReadAhead && messages_bytes_ < kReadAheadBytes; }

  // Under the lock: whether this side still held the call, which it no longer does.
  static bool take_hold(bool& held) { return std::exchange(held, false); }

  std::shared_ptr<::grpc::Channel> channel_;
  const CallShape shape_;
  const Decoder decode_;
  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer read_buffer_;   // the library's, while a read runs
  ::grpc::ByteBuffer write_buffer_;  // the library's, while a write runs

  mutable std::mutex mutex_;
  async::WaitList waiters_;
  bool reader_held_ = false;
  bool writer_held_ = false;
  bool headers_done_ = false;
  bool headers_ok_ = false;
  MetadataEntries headers_;
  bool read_pending_ = false;
  std::deque<std::string> messages_;     // a stream's messages read and not yet taken
  std::size_t messages_bytes_ = 0;       // their bytes
  std::optional<std::string> response_;  // the one response
  bool too_many_ = false;                // a second response came
  std::optional<GrpcStatus> undecodable_;  // a stream's message did not decode: its reading ended
  bool ahead_dropped_ = false;  // messages ahead of trailers alone went past the read-ahead
  bool reads_ended_ = false;
  bool write_pending_ = false;
  bool write_ok_ = true;
  bool finishing_ = false;  // the reads ended or the call was abandoned: nothing more to write
  bool done_ = false;
  GrpcStatus status_;
  MetadataEntries trailers_;
  std::shared_ptr<CallCore> self_;
};

namespace {

// Abandons the call when the operation that drives it is dropped before handing it on.
class CallGuard {
 public:
  explicit CallGuard(std::shared_ptr<CallCore> core) : core_(std::move(core)) {}
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  ~CallGuard() {
    if (core_) core_->abandon();
  }
  std::shared_ptr<CallCore> release() { return std::move(core_); }

 private:
  std::shared_ptr<CallCore> core_;
};

// Runs `work` through `blocking`, or in place (never stopped) without one.
asio::awaitable<void> run_work(BlockingRunner blocking, std::function<void(std::stop_token)> work) {
  if (!blocking) {
    work({});
    co_return;
  }
  // Made apart from its co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto running = blocking(std::move(work));
  co_await std::move(running);
}

enum class Next : std::uint8_t { Text, End, CallOver };

// The client stream's next text, or the call ending first.
asio::awaitable<std::pair<Next, std::string>> next_text(
    std::function<asio::awaitable<std::optional<std::string>>()> next, std::shared_ptr<CallCore> core) {
  auto race = [](std::function<asio::awaitable<std::optional<std::string>>()> take,
                 std::shared_ptr<CallCore> call) -> asio::awaitable<std::pair<Next, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto either = take() || call->until_finishing();
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::pair{Next::CallOver, std::string()};
    auto& text = std::get<0>(first);
    if (!text) co_return std::pair{Next::End, std::string()};
    co_return std::pair{Next::Text, std::move(*text)};
  };
  auto raced = async::on_strand(race(std::move(next), std::move(core)));
  auto result = co_await std::move(raced);
  co_return result;
}

// Requests `stop` once the call is finishing (its end, or the caller letting go of it).
asio::awaitable<void> stop_once_finishing(std::shared_ptr<CallCore> core, std::shared_ptr<std::stop_source> stop) {
  auto finishing = core->until_finishing();
  co_await std::move(finishing);
  stop->request_stop();
}

// A reflection exchange of the client stream through `blocking`, stopped where it waits on the
// server once the call is finishing: a cancelled call lets go of its writer at once (no caller
// cancels the task that writes, so the call's end is its stop). False when the call finished
// first: its text is then neither sent nor reported.
asio::awaitable<bool> fetch_until_finishing(BlockingRunner blocking, std::shared_ptr<CallCore> core,
                                            std::function<void(std::stop_token)> fetch) {
  auto race = [](BlockingRunner runner, std::shared_ptr<CallCore> call,
                 std::function<void(std::stop_token)> work) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto stop = std::make_shared<std::stop_source>();
    auto either = run_work(std::move(runner), [&work, token = stop->get_token()](std::stop_token) { work(token); }) ||
                  stop_once_finishing(std::move(call), stop);
    auto first = co_await std::move(either);
    co_return first.index() == 0;
  };
  auto raced = async::on_strand(race(std::move(blocking), std::move(core), std::move(fetch)));
  const bool fetched = co_await std::move(raced);
  co_return fetched;
}

// The writing side of a client-streaming or bidirectional call: each text converted as the call
// is ready for it; the half-close once the texts end. It lets go of the call however it ends.
asio::awaitable<void> send_client_stream(std::shared_ptr<GrpcClientConnection::Impl> impl,
                                         std::shared_ptr<CallCore> core, std::string input_type, ClientStream messages,
                                         MetadataMap metadata, BlockingRunner blocking) {
  struct Release {
    std::shared_ptr<CallCore> core;
    ~Release() { core->release_writer(); }
  } release{core};
  while (true) {
    auto taking = next_text(messages.next, core);
    auto [next, text] = co_await std::move(taking);
    if (next == Next::CallOver) co_return;
    if (next == Next::End) {
      core->writes_done();
      co_return;
    }
    if (impl->use_reflection) {
      std::expected<void, Error> fetched;
      auto fetching = fetch_until_finishing(blocking, core, [&](std::stop_token stop) {
        fetched = fetch_any_types(*impl, any_type_names(text), metadata, false, std::move(stop));
      });
      if (!co_await std::move(fetching)) co_return;
      if (!fetched) manager_log().warn("Failed to resolve Any types: {}", fetched.error().message());
    }
    auto bytes = encode_request(*impl, input_type, text, JsonInput::FirstValue);
    if (!bytes) {
      manager_log().warn("Failed to deserialize message: {}", bytes.error().message());
      auto refused = messages.on_message(ClientMessageOutcome{false, bytes.error().message()});
      co_await std::move(refused);
      continue;
    }
    auto sent = messages.on_message(ClientMessageOutcome{true, std::move(text)});
    co_await std::move(sent);
    auto writing = core->write(std::move(*bytes));
    if (!co_await std::move(writing)) co_return;
  }
}

// The checks every call makes before anything is sent, in their order: the method, the request
// text (for the calls that have one) and the metadata.
struct Prepared {
  MethodInfo method;
  std::string bytes;
  MetadataEntries metadata;
  std::shared_ptr<::grpc::Channel> channel;  // the connection's, or one with the call's user agent
};

}  // namespace

// ---- the response stream ----

ResponseStream::ResponseStream(std::shared_ptr<CallCore> core, MetadataEntries headers)
    : core_(std::move(core)), headers_(std::move(headers)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    if (core_) core_->abandon();
    core_ = std::move(other.core_);
    headers_ = std::move(other.headers_);
  }
  return *this;
}
ResponseStream::~ResponseStream() {
  if (core_) core_->abandon();
}

asio::awaitable<std::expected<std::optional<std::string>, GrpcStatus>> ResponseStream::next() {
  auto core = core_;
  if (!core) co_return std::nullopt;
  auto read = co_await core->read();
  co_return read;
}

MetadataEntries ResponseStream::trailers() const { return core_ ? core_->trailers() : MetadataEntries{}; }

// ---- the four calls ----

namespace {

// The connection's channel, or a channel of the call's own when its metadata names another user
// agent than the connection was made with.
std::expected<std::shared_ptr<::grpc::Channel>, Error> call_channel(const GrpcClientConnection::Impl& connection,
                                                                     const MetadataEntries& metadata) {
  std::string agent = user_agent_of(metadata);
  if (agent == connection.settings.user_agent) return connection.channel;
  ChannelSettings settings = connection.settings;
  settings.user_agent = std::move(agent);
  return connection.channels->channel(connection.uri, settings);
}

std::expected<Prepared, Error> prepare(GrpcClientConnection& connection, std::string_view service,
                                       std::string_view method, const std::string* message,
                                       const MetadataMap& metadata) {
  auto found = connection.method(service, method);
  if (!found) return std::unexpected(std::move(found.error()));
  Prepared prepared{std::move(*found), {}, {}, {}};
  if (message) {
    auto bytes = connection.encode_message(prepared.method.input_type, *message, JsonInput::Whole);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    prepared.bytes = std::move(*bytes);
  }
  auto entries = outgoing_metadata(metadata);
  if (!entries) return std::unexpected(std::move(entries.error()));
  prepared.metadata = std::move(*entries);
  auto channel = call_channel(connection.impl(), prepared.metadata);
  if (!channel) return std::unexpected(std::move(channel.error()));
  prepared.channel = std::move(*channel);
  return prepared;
}

std::shared_ptr<CallCore> start_call(const std::shared_ptr<GrpcClientConnection::Impl>& impl, Prepared& prepared,
                                     CallShape shape) {
  const std::string* message = writes_one(shape) ? &prepared.bytes : nullptr;
  return CallCore::start(prepared.channel, prepared.method.path, prepared.metadata, shape, message,
                         decoder_of(impl, prepared.method.output_type));
}

// A client-streaming or bidirectional call started, its texts written by a task of their own on
// `executor`. Not a coroutine: the caller guards the call before it next waits.
std::expected<std::shared_ptr<CallCore>, Error> start_client_stream(
    GrpcClientConnection& connection, const std::shared_ptr<GrpcClientConnection::Impl>& impl,
    const asio::any_io_executor& executor, CallShape shape, std::string_view service, std::string_view method,
    ClientStream messages, MetadataMap metadata, BlockingRunner blocking) {
  auto prepared = prepare(connection, service, method, nullptr, metadata);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto core = start_call(impl, *prepared, shape);
  async::spawn(executor, manager_log(), "gRPC client stream " + prepared->method.path,
               send_client_stream(impl, core, prepared->method.input_type, std::move(messages), std::move(metadata),
                                  std::move(blocking)));
  return core;
}

}  // namespace

asio::awaitable<std::expected<UnaryResponse, Error>> GrpcClientConnection::unary(
    std::string service, std::string method, std::string message, MetadataMap metadata, BlockingRunner blocking) {
  if (impl_->use_reflection) {
    std::expected<void, Error> fetched;
    auto fetching = run_work(blocking, [&](std::stop_token stop) {
      fetched = fetch_descriptor_for_type(message, metadata, std::move(stop));
    });
    co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  auto prepared = prepare(*this, service, method, &message, metadata);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto core = start_call(impl_, *prepared, CallShape::Unary);
  CallGuard abandon_if_dropped(core);
  auto response = co_await core->response();
  if (!response) co_return std::unexpected(Error::status(std::move(response.error())));
  co_return std::move(*response);
}

asio::awaitable<std::expected<ResponseStream, Error>> GrpcClientConnection::server_streaming(std::string service,
                                                                                             std::string method,
                                                                                             std::string message,
                                                                                             MetadataMap metadata) {
  auto prepared = prepare(*this, service, method, &message, metadata);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto core = start_call(impl_, *prepared, CallShape::ServerStreaming);
  CallGuard abandon_if_dropped(core);
  auto headers = co_await core->opened();
  if (!headers) co_return std::unexpected(Error::status(std::move(headers.error())));
  co_return ResponseStream(abandon_if_dropped.release(), std::move(*headers));
}

asio::awaitable<std::expected<UnaryResponse, Error>> GrpcClientConnection::client_streaming(
    std::string service, std::string method, ClientStream messages, MetadataMap metadata, BlockingRunner blocking) {
  const auto executor = co_await asio::this_coro::executor;
  auto core = start_client_stream(*this, impl_, executor, CallShape::ClientStreaming, service, method,
                                  std::move(messages), std::move(metadata), std::move(blocking));
  if (!core) co_return std::unexpected(std::move(core.error()));
  CallGuard abandon_if_dropped(*core);
  auto response = co_await (*core)->response();
  if (!response) {
    GrpcStatus status = std::move(response.error());
    std::string text = status.message;
    co_return std::unexpected(Error::stream(GrpcStreamError{std::move(text), std::move(status)}));
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<ResponseStream, Error>> GrpcClientConnection::streaming(
    std::string service, std::string method, ClientStream messages, MetadataMap metadata, BlockingRunner blocking) {
  const auto executor = co_await asio::this_coro::executor;
  auto core = start_client_stream(*this, impl_, executor, CallShape::Bidirectional, service, method,
                                  std::move(messages), std::move(metadata), std::move(blocking));
  if (!core) co_return std::unexpected(std::move(core.error()));
  CallGuard abandon_if_dropped(*core);
  auto headers = co_await (*core)->opened();
  if (!headers) co_return std::unexpected(Error::status(std::move(headers.error())));
  co_return ResponseStream(abandon_if_dropped.release(), std::move(*headers));
}

}  // namespace quib::grpc
