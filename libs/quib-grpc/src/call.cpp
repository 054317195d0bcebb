// The four kinds of call, each carried by the host of its server's address (transport.hpp).
// Each is a bidirectional stream underneath (the wire does not tell them apart): a unary or
// server-streaming call sends its one message together with the half-close, a unary or
// client-streaming call reads its response and reads on to the trailers. The host's records
// arrive on the transport's thread and wake the waiting coroutine through a bell; no thread
// waits on the network.
//
// The host reads a call's messages as the copy gives it credits, so the read-ahead below bounds
// what the host and the socket hold too. The sides that start operations from outside the
// records (a stream's reader, a client stream's writer) each hold the call ("a hold") until
// they have started their last one; the host holds its own end likewise, so no record starts an
// operation on a finished call. The writer lets go as soon as the call is ending, so a server
// that answers before the client stream ends is not kept waiting for it.
//
// The codec's reading side is here too: a received message that does not decode as the method's
// output type ends the call's reading with Internal, as gRPC's own codecs do.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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
#include "quib/plugins/byte_budget.hpp"

namespace quib::grpc {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;
using host::Kind;
using host::RecordReader;

spdlog::logger& manager_log() { return log("quib_grpc::manager"); }

// Binary values arrive decoded; the records keep them as base64, as they travel. A text value is
// kept as received, but for bytes that are not UTF-8 (U+FFFD): the records hold JSON text.
MetadataEntries received_metadata(host::Entries metadata) {
  MetadataEntries out;
  out.reserve(metadata.size());
  for (auto& [name, value] : metadata) {
    std::string text = name.ends_with("-bin") ? codec::base64_encode(value) : codec::lossy_utf8(value);
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

// What writes the call starts before it starts, and how its reads go.
enum class CallShape : std::uint8_t { Unary, ServerStreaming, ClientStreaming, Bidirectional };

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
// stream; the transport holds it from its start to its Done (or its host's end).
class CallCore final : public CallSink {
 public:
  // Starts the call. `message`: the one message of a unary or server-streaming call.
  static std::shared_ptr<CallCore> start(GrpcTransport& transport, const ChannelSpec& channel,
                                         const std::string& path, const MetadataEntries& metadata, CallShape shape,
                                         const std::string* message, Decoder decode) {
    auto core = std::make_shared<CallCore>(shape, std::move(decode));
    core->call_ = transport.open(channel);
    core->reader_held_ = !reads_one(shape);
    core->writer_held_ = !writes_one(shape);
    // A call that takes one message reads two: the second, if any, fails it. A stream's first
    // read is asked for at once, too: a message that arrives with the stream's failure (a
    // reset, a close) is given only to a read already waiting, and lost otherwise.
    core->credits_ = reads_one(shape) ? 2 : 1;
    CallStart start{path, call_metadata(metadata), {}, std::nullopt, core->credits_};
    if (writes_one(shape)) start.message = *message;
    core->call_->start(std::move(start), core);
    return core;
  }

  CallCore(CallShape shape, Decoder decode) : shape_(shape), decode_(std::move(decode)) {}

  // ---- the host's records (the transport's thread) ----

  void on_record(Kind kind, std::string_view body) override {
    RecordReader in(body);
    switch (kind) {
      case Kind::Headers: {
        const bool ok = in.get8() != 0;
        host::Entries entries = in.entries();
        const std::lock_guard lock(mutex_);
        headers_done_ = true;
        headers_ok_ = ok;
        if (ok) {
          headers_ = received_metadata(std::move(entries));
        } else {
          finishing_ = true;  // the call failed, or ended with trailers alone
        }
        waiters_.wake_all();
        return;
      }
      case Kind::Message: message_read(in.text()); return;
      // A read the library gave as done with no message in it: read as an empty one.
      case Kind::BadMessage: message_read(std::string()); return;
      case Kind::ReadsEnd: {
        const std::lock_guard lock(mutex_);
        reads_ended_ = true;
        finishing_ = true;
        credits_ = 0;
        if (!reads_one(shape_)) reader_held_ = false;
        waiters_.wake_all();
        return;
      }
      case Kind::WriteDone: {
        const bool ok = in.get8() != 0;
        const std::lock_guard lock(mutex_);
        write_results_.push_back(ok);
        ++writes_answered_;
        waiters_.wake_all();
        return;
      }
      case Kind::Done: {
        GrpcStatus status;
        status.code = static_cast<int>(in.get32());
        status.message = in.text();
        MetadataEntries trailers = received_metadata(in.entries());
        ended(std::move(status), std::move(trailers));
        return;
      }
      default: return;
    }
  }

  // The host stopped before the call's end: it fails as the host's end says.
  void on_lost(int code, std::string text) override { ended(GrpcStatus{code, std::move(text), {}}, {}); }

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
      co_await until([this] { return !messages_.empty() || credits_ == 0; });
      std::optional<std::string> message;
      std::uint64_t taken = 0;
      {
        const std::lock_guard lock(mutex_);
        if (!messages_.empty()) {
          message = std::move(messages_.front());
          messages_.pop_front();
          messages_bytes_ -= message->size();
          // What a drained call kept was told of as it came (message_read).
          if (headers_ok_) taken = took(message->size());
        }
      }
      call_->taken(taken);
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

  // A unary or client-streaming call's response, after its trailers and once a client stream's
  // writer has told of its every message (it lets go then): what went is told before the end.
  asio::awaitable<std::expected<UnaryResponse, GrpcStatus>> response() {
    co_await until([this] { return done_ && !writer_held_; });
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

  // Once every write the host answered by now has been told of (told_write()), or the writer
  // let go: what the reader records next came after those messages went.
  asio::awaitable<void> until_writes_told() {
    std::size_t answered = 0;
    {
      const std::lock_guard lock(mutex_);
      answered = writes_answered_;
    }
    co_await until([this, answered] { return writes_told_ >= answered || !writer_held_; });
  }

  void told_write() {
    const std::lock_guard lock(mutex_);
    ++writes_told_;
    waiters_.wake_all();
  }

  std::size_t held_ahead() const {
    const std::lock_guard lock(mutex_);
    return messages_bytes_;
  }

  // ---- the writing side ----

  // Starts a write; false (nothing sent) when the call is ending. The writes started are
  // answered in order, each by one write_done().
  bool start_write(const std::string& bytes) {
    {
      const std::lock_guard lock(mutex_);
      if (!writer_held_ || finishing_) return false;
      ++writes_unanswered_;
    }
    call_->write(bytes);
    return true;
  }

  // Whether the oldest write not yet answered went: the library took it for the wire. False when
  // it failed, or the call ended first (the host answers no write after the call's end).
  asio::awaitable<bool> write_done() {
    co_await until([this] { return !write_results_.empty() || done_; });
    const std::lock_guard lock(mutex_);
    QUIB_CHECK(writes_unanswered_ > 0);
    --writes_unanswered_;
    if (write_results_.empty()) co_return false;
    const bool ok = write_results_.front();
    write_results_.pop_front();
    co_return ok;
  }

  // The client stream has ended: the half-close, and the writer lets go.
  void writes_done() {
    {
      const std::lock_guard lock(mutex_);
      if (!writer_held_ || finishing_) return;
    }
    call_->half_close();
    release_writer();
  }

  asio::awaitable<void> until_finishing() {
    co_await until([this] { return finishing_; });
  }

  void release_writer() {
    const std::lock_guard lock(mutex_);
    writer_held_ = false;
    waiters_.wake_all();
  }

  void release_reader() {
    const std::lock_guard lock(mutex_);
    reader_held_ = false;
  }

  // A call that ended without headers may still have messages: a peer may have sent some ahead
  // of its trailers, and the library gives the trailers (and so the call's end) only once those
  // are read: the reader reads on, keeping what comes up to the read-ahead, until the reads end,
  // and lets go there. Without it such a call never ended, even once its connection closed.
  void drain_reader() {
    std::uint32_t grant = 0;
    {
      const std::lock_guard lock(mutex_);
      if (reads_ended_ || !reader_held_ || credits_ >= kDrainCredits) return;
      grant = kDrainCredits - credits_;
      credits_ = kDrainCredits;
    }
    call_->read(grant);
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
    if (cancel) call_->cancel();
    release_reader();
  }

 private:
  // Waits until `ready()` holds; checked under the lock, woken by every change.
  template <class Ready>
  asio::awaitable<void> until(Ready ready) {
    return async::wait_until(mutex_, waiters_, std::move(ready));
  }

  void ended(GrpcStatus status, MetadataEntries trailers) {
    const std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    finishing_ = true;
    headers_done_ = true;
    reads_ended_ = true;  // the host gives nothing more
    credits_ = 0;
    status_ = std::move(status);
    trailers_ = std::move(trailers);
    status_.metadata = metadata_to_map(trailers_);
    waiters_.wake_all();
  }

  void message_read(std::string bytes) {
    if (reads_one(shape_)) {
      bool second = false;
      std::uint64_t taken = 0;
      {
        const std::lock_guard lock(mutex_);
        // The one response is held as the call's, not ahead of a reader: the host reads on to
        // the reads' end (or a second message) whatever its size.
        taken = took(bytes.size());
        if (credits_ > 0) --credits_;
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
      call_->taken(taken);
      if (second) call_->cancel();
      return;
    }
    std::uint32_t grant = 0;
    std::uint64_t taken = 0;
    {
      const std::lock_guard lock(mutex_);
      if (credits_ > 0) --credits_;
      if (headers_done_ && !headers_ok_) {
        // Drained to the reads' end: what is kept is bounded here, and the host reads on.
        taken = took(bytes.size());
        // Drained (see drain_reader); kept, within the read-ahead, for a call that ends well.
        if (messages_.size() < kReadAhead && messages_bytes_ < kReadAheadBytes) {
          messages_bytes_ += bytes.size();
          messages_.push_back(std::move(bytes));
        } else {
          ahead_dropped_ = true;
        }
      } else {
        largest_ = std::max(largest_, bytes.size());
        messages_bytes_ += bytes.size();
        messages_.push_back(std::move(bytes));
        // The next messages are asked for at once, while this one is taken and handled, up to
        // the read-ahead's room; past that the server waits (flow control).
        grant = take_credits(false);
      }
      waiters_.wake_all();
    }
    call_->taken(taken);
    call_->read(grant);
  }

  // Under the lock: `bytes` left the read-ahead (or never entered it); what to tell the host
  // now. Told in lumps of kTakenLump: the host then counts at most that much more than the copy
  // holds, and a stream of small messages sends few records.
  std::uint64_t took(std::size_t bytes) {
    taken_untold_ += bytes;
    if (taken_untold_ < kTakenLump) return 0;
    return std::exchange(taken_untold_, 0);
  }

  // Whether a message is there or on its way: one waits, or a read runs or is started.
  bool start_read() {
    std::uint32_t grant = 0;
    {
      const std::lock_guard lock(mutex_);
      if (!messages_.empty() || credits_ > 0) return true;
      if (reads_ended_ || !reader_held_) return false;
      grant = take_credits(true);
      if (grant == 0) {
        grant = 1;
        ++credits_;
      }
    }
    call_->read(grant);
    return true;
  }

  // A read stopped by a full read-ahead goes on once a message is taken.
  void resume_reading() {
    std::uint32_t grant = 0;
    {
      const std::lock_guard lock(mutex_);
      grant = take_credits(false);
    }
    call_->read(grant);
  }

  // A stream's messages read ahead of the reader at most, in number and in bytes: past either
  // the server waits (flow control). One message is always let in, however large. The host
  // reads as many as the copy gives it credits for (each counted here as the largest message
  // so far until it comes), and none while kReadAheadBytes wait for the reader: the copy tells
  // it what the reader took (took()). So what the host, the socket and the copy hold ahead is
  // within the bytes and one message, whatever the order of the messages' sizes; the largest
  // so far alone let 31 of any size in after a small first one.
  static constexpr std::size_t kReadAhead = 32;
  static constexpr std::size_t kReadAheadBytes = host::kReadAheadBytes;
  static constexpr std::size_t kTakenLump = std::size_t{256} << 10;
  // A call that ended with trailers alone reads what came ahead of them to the end.
  static constexpr std::uint32_t kDrainCredits = std::uint32_t{1} << 30;

  // Under the lock: the credits to give now (taken into `credits_`). Given in batches of a
  // quarter of the room, so a fast stream sends few Read records; all of it when `all` or none
  // is on its way.
  std::uint32_t take_credits(bool all) {
    if (finishing_ || reads_ended_ || !reader_held_) return 0;
    const std::size_t ahead = messages_.size() + credits_;
    if (ahead >= kReadAhead) return 0;
    const std::size_t each = std::max<std::size_t>(largest_, 1);
    const std::size_t counted = messages_bytes_ + credits_ * each;
    if (counted >= kReadAheadBytes) return 0;
    const std::size_t by_bytes = (kReadAheadBytes - counted + each - 1) / each;
    const std::size_t room = std::min(kReadAhead - ahead, by_bytes);
    const std::size_t batch = std::max<std::size_t>(1, std::min(kReadAhead, (kReadAheadBytes + each - 1) / each) / 4);
    if (!all && credits_ > 0 && room < batch) return 0;
    credits_ += static_cast<std::uint32_t>(room);
    return static_cast<std::uint32_t>(room);
  }

  const CallShape shape_;
  const Decoder decode_;
  std::shared_ptr<RemoteCall> call_;

  mutable std::mutex mutex_;
  async::WaitList waiters_;
  bool reader_held_ = false;
  bool writer_held_ = false;
  bool headers_done_ = false;
  bool headers_ok_ = false;
  MetadataEntries headers_;
  std::uint32_t credits_ = 0;           // reads the host may still make
  std::size_t largest_ = 0;             // the largest message read so far
  std::deque<std::string> messages_;     // a stream's messages read and not yet taken
  std::size_t messages_bytes_ = 0;       // their bytes
  std::size_t taken_untold_ = 0;         // bytes taken that the host has not been told of
  std::optional<std::string> response_;  // the one response
  bool too_many_ = false;                // a second response came
  std::optional<GrpcStatus> undecodable_;  // a stream's message did not decode: its reading ended
  bool ahead_dropped_ = false;  // messages ahead of trailers alone went past the read-ahead
  bool reads_ended_ = false;
  std::size_t writes_unanswered_ = 0;  // started and not yet taken by write_done()
  std::size_t writes_answered_ = 0;    // by the host, ever
  std::size_t writes_told_ = 0;        // of those, told of to the client stream's owner
  std::deque<bool> write_results_;      // the host's answers, oldest first
  bool finishing_ = false;  // the reads ended or the call was abandoned: nothing more to write
  bool done_ = false;
  GrpcStatus status_;
  MetadataEntries trailers_;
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

constexpr std::string_view kNotSent = "the call ended before it went";

// A client stream's writes in flight at most, in number and in bytes (a message larger than the
// bytes goes alone): the host holds them behind the one it writes, so a stream does not wait a
// trip through the socket for each message.
constexpr std::size_t kWritesInFlight = 32;
constexpr std::size_t kWriteBytesInFlight = std::size_t{4} << 20;

// A text on its way: written (its outcome to come), or refused or not started (told at once),
// each in its turn.
struct Written {
  std::string text;  // the text, or why it was refused
  std::size_t bytes = 0;
  enum class State : std::uint8_t { Started, Refused, NotStarted } state = State::Started;
};

// Tells of each text in order, once its write is answered: the texts' fates come in the order
// they were taken, a write's once the library took it for the wire (or failed it).
asio::awaitable<void> settle_writes(std::shared_ptr<CallCore> core, ClientStream& messages,
                                    async::Receiver<Written>& written, std::shared_ptr<async::ByteBudget> budget) {
  while (true) {
    auto taking = written.receive();
    auto item = co_await std::move(taking);
    if (!item) co_return;
    ClientMessageOutcome outcome{false, std::move(item->text), false};
    if (item->state == Written::State::Started) {
      auto answer = core->write_done();
      const bool went = co_await std::move(answer);
      budget->give_back(item->bytes);
      if (!went) outcome = ClientMessageOutcome{false, std::string(kNotSent), true};
      outcome.sent = went;
    } else if (item->state == Written::State::NotStarted) {
      outcome = ClientMessageOutcome{false, std::string(kNotSent), true};
    }
    const bool started = item->state == Written::State::Started;
    auto told = messages.on_message(std::move(outcome));
    co_await std::move(told);
    if (started) core->told_write();
  }
}

// Takes each text as the call is ready for it and starts its write, within the writes in flight;
// true when the texts ended (the half-close is due), false when the call ended first. Hands each
// text on to the settler, and lets go of it at the end.
asio::awaitable<bool> write_texts(std::shared_ptr<GrpcClientConnection::Impl> impl, std::shared_ptr<CallCore> core,
                                  std::string input_type, ClientStream& messages, MetadataMap metadata,
                                  BlockingRunner blocking, async::Sender<Written> written,
                                  std::shared_ptr<async::ByteBudget> budget) {
  while (true) {
    auto taking = next_text(messages.next, core);
    auto [next, text] = co_await std::move(taking);
    if (next == Next::CallOver) co_return false;
    if (next == Next::End) co_return true;
    // A text that names no Any type has none to fetch: it takes no trip to the blocking threads.
    auto any_types = impl->use_reflection ? any_type_names(text) : std::vector<std::string>();
    if (!any_types.empty()) {
      std::expected<void, Error> fetched;
      auto fetching = fetch_until_finishing(blocking, core, [&](std::stop_token stop) {
        fetched = fetch_any_types(*impl, any_types, metadata, false, std::move(stop));
      });
      if (!co_await std::move(fetching)) co_return false;
      if (!fetched) manager_log().warn("Failed to resolve Any types: {}", fetched.error().message());
    }
    auto bytes = encode_request(*impl, input_type, text, JsonInput::FirstValue);
    if (!bytes) {
      manager_log().warn("Failed to deserialize message: {}", bytes.error().message());
      auto refused = written.send(Written{bytes.error().message(), 0, Written::State::Refused});
      (void)co_await std::move(refused);
      continue;
    }
    const std::size_t size = bytes->size();
    auto room = budget->take(size);
    (void)co_await std::move(room);
    if (!core->start_write(*bytes)) {
      budget->give_back(size);
      auto unsent = written.send(Written{std::move(text), 0, Written::State::NotStarted});
      (void)co_await std::move(unsent);
      co_return false;
    }
    auto handing = written.send(Written{std::move(text), size, Written::State::Started});
    (void)co_await std::move(handing);
  }
}

// The writing side of a client-streaming or bidirectional call: each text converted as the call
// is ready for it, its write started while the ones before are in flight, and each told of once
// it went (ClientStream::on_message); the half-close once the texts end and every one was told.
// It lets go of the call however it ends.
asio::awaitable<void> send_client_stream(std::shared_ptr<GrpcClientConnection::Impl> impl,
                                         std::shared_ptr<CallCore> core, std::string input_type, ClientStream messages,
                                         MetadataMap metadata, BlockingRunner blocking) {
  struct Release {
    std::shared_ptr<CallCore> core;
    ~Release() { core->release_writer(); }
  } release{core};
  auto budget = std::make_shared<async::ByteBudget>(kWriteBytesInFlight);
  auto both = [](std::shared_ptr<GrpcClientConnection::Impl> connection, std::shared_ptr<CallCore> call,
                 std::string type, ClientStream& stream, MetadataMap entries, BlockingRunner runner,
                 std::shared_ptr<async::ByteBudget> bytes) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [sender, receiver] = async::make_queue<Written>(kWritesInFlight);
    auto all = write_texts(std::move(connection), call, std::move(type), stream, std::move(entries),
                           std::move(runner), std::move(sender), bytes) &&
               settle_writes(call, stream, receiver, bytes);
    co_return co_await std::move(all);
  };
  auto writing = async::on_strand(both(std::move(impl), core, std::move(input_type), messages, std::move(metadata),
                                       std::move(blocking), budget));
  const bool ended = co_await std::move(writing);
  if (!ended) co_return;
  if (messages.before_half_close) {
    auto waiting = messages.before_half_close();
    co_await std::move(waiting);
  }
  core->writes_done();
}

// The checks every call makes before anything is sent, in their order: the method, the request
// text (for the calls that have one) and the metadata.
struct Prepared {
  MethodInfo method;
  std::string bytes;
  MetadataEntries metadata;
  std::shared_ptr<const ChannelSpec> channel;  // the connection's, or one with the call's user agent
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
std::size_t ResponseStream::held_ahead() const { return core_ ? core_->held_ahead() : 0; }

asio::awaitable<void> ResponseStream::until_writes_told() {
  auto core = core_;
  if (!core) co_return;
  co_await core->until_writes_told();
}

// ---- the four calls ----

namespace {

// The connection's channel, or a channel of the call's own when its metadata names another user
// agent than the connection was made with.
std::expected<std::shared_ptr<const ChannelSpec>, Error> call_channel(const GrpcClientConnection::Impl& connection,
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
  return CallCore::start(*impl->transport, *prepared.channel, prepared.method.path, prepared.metadata, shape, message,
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
