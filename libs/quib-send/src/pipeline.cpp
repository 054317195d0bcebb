// The send pipeline. Rendering and authentication are awaited on the caller's coroutine (they may
// call plugins); the file work of body building runs on the blocking executor; everything from
// the first record write to the closed record (the exchange) runs in steps on the send pool: a
// step goes as far as it can without waiting on the network, and the send is parked (on no
// thread) until the transfer loop says its head or more of its body is in.
//
// Every stage of the exchange is its own write, made when it happens, so a window sees it at
// once: the record with its URL and request headers before anything is sent, `connected` with
// the head as soon as the head is read, progress at most every 100 ms, then the closed record.
// Only a head whose body came with it shares its write with the close.
// Timeline entries go with those writes; a streamed request body is captured on the transfer's
// own thread.
#include "quib/send/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quib/codec/utf8.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/common.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/recording.hpp"
#include "quib/send/log.hpp"
#include "quib/send/tasks.hpp"
#include "quib/send/timeline.hpp"
#include "quib/send/wire.hpp"
#include "workers.hpp"
#include "quib/templates/render_request.hpp"

namespace quib::send {

namespace asio = boost::asio;

using SendResult = std::expected<SendOutcome, SendFailure>;

std::expected<http::SendableHttpResponse, http::Error> ConnectionManagerTransport::send(
    http::SendableHttpRequest request, const http::EventSender& events,
    http::CookieOptions cookies) {
  auto outcome = hook_.send(std::move(request), events, std::move(cookies));
  if (auto* response = std::get_if<http::SendableHttpResponse>(&outcome)) return std::move(*response);
  if (auto* failed = std::get_if<http::ClientCreationError>(&outcome)) {
    return std::unexpected(std::move(failed->error));
  }
  return std::unexpected(std::move(std::get<http::Error>(outcome)));
}

std::unique_ptr<http::PendingResponse> ConnectionManagerTransport::start(http::SendableHttpRequest request,
                                                                         const http::EventSender& events,
                                                                         http::CookieOptions cookies) {
  auto started = hook_.start(std::move(request), events, std::move(cookies));
  if (auto* failed = std::get_if<http::ClientCreationError>(&started))
    return http::settled(std::unexpected(std::move(failed->error)));
  return std::move(std::get<std::unique_ptr<http::PendingResponse>>(started));
}

http::HttpSendHook make_send_hook(const SendContext& context, std::string connection_id,
                                  http::HttpConnectionManager& manager,
                                  const std::optional<CancelReceiver>& cancel) {
  http::HttpSendHook hook;
  hook.connection_id = std::move(connection_id);
  hook.validate_certificates = context.resolved_settings.validate_certificates.value;
  hook.http_version = context.resolved_settings.http_version.value;
  hook.dns_overrides = context.dns_overrides;
  hook.client_certificates = context.client_certificates;
  hook.proxy = context.proxy;
  hook.manager = &manager;
  if (cancel) hook.cancel = cancel->signal();
  return hook;
}

namespace {

// As much as the HTTP layer receives at a time, so a large body goes to its file in large
// writes.
constexpr std::size_t kReadBufferSize = 512 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::string_view kStoppedError =
    "The send was stopped because the program shut down; the response body may be incomplete";

std::vector<models::HttpResponseHeader> header_rows(const http::Headers& headers) {
  std::vector<models::HttpResponseHeader> rows;
  rows.reserve(headers.size());
  for (const auto& [name, value] : headers) rows.push_back({name, value});
  return rows;
}

std::string os_error_text(int code) { return std::generic_category().message(code); }

// The body file, written with plain POSIX calls so that every short or failed write (a full
// disk) is seen and reported, never taken for success.
class BodyFile {
 public:
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(os_error_text(errno));
    return {};
  }

  bool is_open() const { return fd_ >= 0; }

  std::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_text(errno));
      if (n == 0) return std::unexpected(std::string("write zero"));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // What reached the file, a failed write's part included.
  std::uint64_t written() const { return written_; }

  // Closing is where a delayed write failure (NFS, quotas) shows.
  std::expected<void, std::string> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

std::string body_over_memory_text(std::uint64_t most) {
  const std::string size = most >= (1 << 20) && most % (1 << 20) == 0 ? std::to_string(most >> 20) + " MiB"
                                                                        : std::to_string(most) + " bytes";
  return "the body is longer than the " + size +
         " an unsaved send keeps in memory (a stored send keeps any size, in its file)";
}

// A response id names a file in the responses directory: it must be one plain file name.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One send from the first record write to its end (steps after authentication). Runs on a
// thread of the send pool; `pool` outlives it.
class Exchange {
 public:
  Exchange(SendInputs inputs, models::HttpRequest rendered, http::SendableHttpRequest sendable,
           detail::SendPool& pool)
      : context_(std::move(inputs.context)),
        response_(inputs.response ? std::move(*inputs.response) : fresh_response()),
        persistence_(std::move(inputs.persistence)),
        transport_(std::move(inputs.transport)),
        event_forwarder_(std::move(inputs.event_forwarder)),
        body_sink_(std::move(inputs.body_sink)),
        max_body_in_memory_(inputs.max_body_in_memory),
        cancel_(std::move(inputs.cancel)),
        rendered_(std::move(rendered)),
        sendable_(std::move(sendable)),
        pool_(pool) {}

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Goes as far as it can: the result once the send has ended, none when it is parked with
  // `again` armed.
  std::optional<SendResult> step(const std::function<void()>& again);
  // Whether what is left touches no record, file or sink and waits for nothing: a send that
  // stores nothing, whose exchange is over. Asked only while the send is parked.
  bool ends_in_memory() const;

 private:
  static models::HttpResponse fresh_response() {
    models::HttpResponse response;
    response.model = "http_response";
    response.created_at = models::now_utc();
    response.updated_at = response.created_at;
    return response;
  }

  SendResult end(SendResult result);
  std::optional<SendResult> advance();
  std::optional<SendResult> begin();
  std::optional<SendResult> begin_body();
  std::optional<SendResult> read_some();
  void prepare_record();
  void start_request_body_storage();
  void start_timeline();
  std::expected<void, SendError> record_head(const http::SendableHttpResponse& head);
  SendResult finish(std::optional<SendError> read_error, std::uint64_t bytes_read,
                    std::optional<std::uint64_t> reported_length, std::string body);
  void take_capture();
  // Closes the record with the error (when the send is persisted) and gives the failure. The
  // close is the failure's one write: a record stored closed before it is an ended entry to
  // another send's prune, which may delete it before the close finds it.
  SendResult fail(SendError error, std::string_view fallback_url = {});
  // A record write that failed: nothing more can be stored.
  SendResult write_failed(models::ModelError error);
  std::expected<void, models::ModelError> write_progress();
  bool canceled() const { return cancel_ && cancel_->is_canceled(); }

  SendContext context_;
  models::HttpResponse response_;
  std::optional<PersistenceContext> persistence_;
  std::shared_ptr<TransportHook> transport_;
  std::optional<http::EventSender> event_forwarder_;
  BodySink body_sink_;
  std::uint64_t max_body_in_memory_;
  std::optional<CancelReceiver> cancel_;
  models::HttpRequest rendered_;
  std::optional<http::SendableHttpRequest> sendable_;
  detail::SendPool& pool_;

  bool persisted_ = false;
  std::optional<models::HttpResponseRecorder> recorder_;
  Clock::time_point start_ = Clock::now();
  std::optional<std::string> request_body_error_;
  std::shared_ptr<RequestBodyCapture> capture_;
  std::shared_ptr<Timeline> timeline_;
  bool timeline_registered_ = false;
  std::filesystem::path body_file_path_;
  BodyFile body_file_;

  enum class Phase { Begin, Head, Body };
  Phase phase_ = Phase::Begin;
  std::string sent_url_;
  std::unique_ptr<http::PendingResponse> pending_;
  http::SendableHttpResponse head_;
  // The body as it is read, step after step.
  std::unique_ptr<http::ByteReader> reader_;
  bool keep_in_memory_ = false;
  std::string kept_;
  std::unique_ptr<char[]> storage_;
  std::uint64_t bytes_read_ = 0;
  Clock::time_point last_write_;
  std::optional<SendError> read_error_;
};

std::optional<SendResult> Exchange::step(const std::function<void()>& again) {
  while (true) {
    if (auto result = advance()) return end(std::move(*result));
    const bool armed = phase_ == Phase::Head ? pending_->arm(again) : head_.waiter && head_.waiter->arm(again);
    if (armed) return std::nullopt;
  }
}

bool Exchange::ends_in_memory() const {
  if (persistence_ || body_sink_ || phase_ != Phase::Head || !pending_) return false;
  return pending_->ended().has_value();
}

std::optional<SendResult> Exchange::advance() {
  if (phase_ == Phase::Begin) {
    if (auto failed = begin()) return failed;
  }
  if (phase_ == Phase::Head) {
    auto head = pending_->step();
    if (!head) return std::nullopt;
    pending_.reset();
    if (!*head) return fail(SendError::http(SendErrorKind::SendRequest, head->error()), sent_url_);
    head_ = std::move(**head);
    if (auto failed = begin_body()) return failed;
  }
  return read_some();
}

SendResult Exchange::end(SendResult result) {
  // The send has ended before its result is handed back: a later cancel finds no reader.
  cancel_.reset();
  if (timeline_registered_) pool_.timelines().remove(timeline_);
  // An unsaved send's body file belongs to no record: the body is handed back (in memory or to
  // the sink), and a file left behind would only pile up in the responses directory.
  if (!persisted_ && !body_file_path_.empty()) {
    (void)body_file_.close();  // the file is removed next: a failing close loses nothing
    std::error_code ignored;
    std::filesystem::remove(body_file_path_, ignored);
    if (result) result->response.body_path.reset();
  }
  return result;
}

std::optional<SendResult> Exchange::begin() {
  prepare_record();
  persisted_ = persistence_ && !response_.request_id.empty();
  if (persisted_) {
    recorder_.emplace(persistence_->query_manager, persistence_->source,
                      persistence_->blob_manager, persistence_->response_dir);
  }
  if (persisted_) {
    // The first write: the record as it goes out, URL and request headers included. A record
    // the command stored is updated; one without an id is created here.
    const bool exists = !response_.id.empty();
    auto written = exists ? recorder_->update(response_, {}) : recorder_->create(response_);
    if (!written) {
      std::optional<models::ModelError> unrecorded;
      if (exists) unrecorded = written.error();
      return std::unexpected(SendFailure{SendError::model(SendErrorKind::PersistResponse, written.error()),
                                         {}, std::move(unrecorded)});
    }
    response_ = std::move(*written);
  } else if (response_.id.empty()) {
    response_.id = models::generate_prefixed_model_id("rs");
  }
  if (persisted_) start_request_body_storage();
  start_timeline();

  sent_url_ = sendable_->url;
  http::CookieOptions cookies{context_.cookie_store,
                              context_.resolved_settings.send_cookies.value,
                              context_.resolved_settings.store_cookies.value};
  pending_ = transport_->start(std::move(*sendable_), timeline_->channel(), std::move(cookies));
  sendable_.reset();
  phase_ = Phase::Head;
  return std::nullopt;
}

void Exchange::prepare_record() {
  const auto& sendable = *sendable_;
  std::optional<std::int32_t> request_length;
  if (sendable.body) {
    if (const auto* bytes = std::get_if<http::BytesBody>(&*sendable.body)) {
      request_length = models::clamp_count(bytes->bytes->size());
    }
  }
  auto& r = response_;
  r.request_id = context_.request.id;
  r.workspace_id = context_.request.workspace_id;
  r.request_content_length = request_length;
  // The headers as they will go: a value of only blanks is sent empty.
  r.request_headers.clear();
  for (const auto& [name, value] : sendable.headers)
    r.request_headers.push_back({name, std::string(http::sent_header_value(value))});
  r.url = sendable.url;
  r.state = models::HttpResponseState::Initialized;
  r.error.reset();
  r.body_path.reset();
  r.remote_addr.reset();
  r.status_reason.reset();
  r.version.reset();
  r.content_length.reset();
  r.content_length_compressed.reset();
  r.headers.clear();
  r.status = 0;
  r.elapsed = 0;
  r.elapsed_headers = 0;
  r.elapsed_dns = 0;
}

void Exchange::start_request_body_storage() {
  if (!sendable_->body) return;
  const std::string body_id = models::request_body_id(response_.id);
  auto& body = *sendable_->body;
  if (auto* bytes = std::get_if<http::BytesBody>(&body)) {
    if (auto stored = store_request_body(persistence_->blob_manager, body_id, *bytes->bytes); !stored) {
      request_body_error_ = std::move(stored.error());
    }
    return;
  }
  auto& stream = std::get<http::StreamBody>(body);
  capture_ = std::make_shared<RequestBodyCapture>(body_id, persistence_->blob_manager);
  stream.reader = tee_reader(std::move(stream.reader), capture_);
}

void Exchange::take_capture() {
  if (!capture_) return;
  auto captured = capture_->finish();
  capture_.reset();
  if (!captured) {
    request_body_error_ = std::move(captured.error());
  } else {
    response_.request_content_length = models::clamp_count(*captured);
  }
}

void Exchange::start_timeline() {
  timeline_ = std::make_shared<Timeline>(recorder_, response_.id, response_.workspace_id,
                                         event_forwarder_);
  if (persisted_) timeline_registered_ = pool_.timelines().add(timeline_);
  start_ = Clock::now();
  for (auto& entry : models::resolved_settings_to_events(context_.resolved_settings)) {
    if (auto* setting = std::get_if<models::HttpResponseEventSetting>(&entry)) {
      timeline_->channel()->send(std::move(*setting));
    }
  }
}

SendResult Exchange::fail(SendError error, std::string_view fallback_url) {
  take_capture();
  if (!persisted_) {
    (void)timeline_->close(response_);  // nothing is stored; the observer hears the rest
    return std::unexpected(SendFailure{std::move(error), {}, {}});
  }
  models::HttpResponse record = response_;
  if (record.url.empty()) record.url = std::string(fallback_url);
  record.elapsed_dns = timeline_->dns_millis();
  models::close_failed_http_response(record, error.message(), elapsed_millis(start_));
  auto stored = timeline_->close(record);
  SendFailure failure{std::move(error), {}, {}};
  if (stored) {
    failure.recorded = std::move(*stored);
  } else {
    log().warn("Failed to record the failed send: {}", stored.error().message());
    failure.unrecorded = std::move(stored.error());
  }
  return std::unexpected(std::move(failure));
}

SendResult Exchange::write_failed(models::ModelError error) {
  take_capture();
  (void)timeline_->close(response_);  // stores nothing more once a write has failed
  auto cause = error;
  return std::unexpected(SendFailure{SendError::model(SendErrorKind::PersistResponse, std::move(cause)),
                                     {},
                                     std::move(error)});
}

std::expected<void, SendError> Exchange::record_head(const http::SendableHttpResponse& head) {
  auto& r = response_;
  r.elapsed_headers = elapsed_millis(start_);
  r.state = models::HttpResponseState::Connected;
  r.status = head.status;
  r.status_reason = head.status_reason;
  r.version = head.version;
  r.remote_addr = head.remote_addr;
  r.url = head.url;
  r.headers = header_rows(head.headers);
  r.request_headers = header_rows(head.request_headers);
  r.content_length.reset();
  if (head.content_length) r.content_length = models::clamp_count(*head.content_length);
  r.elapsed_dns = timeline_->dns_millis();
  if (persistence_) {
    if (!is_plain_file_name(response_.id)) {
      return std::unexpected(SendError::io(SendErrorKind::WriteResponseBody,
                                           persistence_->response_dir / response_.id,
                                           "Invalid file name"));
    }
    std::error_code ec;
    std::filesystem::create_directories(persistence_->response_dir, ec);
    if (ec) {
      return std::unexpected(SendError::io(SendErrorKind::CreateResponseDirectory,
                                           persistence_->response_dir, ec.message()));
    }
    body_file_path_ = persistence_->response_dir / response_.id;
    // The file exists before any record names it, so a crash never leaves a path to nothing.
    if (auto created = body_file_.create(body_file_path_); !created) {
      return std::unexpected(
          SendError::io(SendErrorKind::WriteResponseBody, body_file_path_, created.error()));
    }
    r.body_path = codec::lossy_utf8(body_file_path_.string());
  }
  return {};
}

std::expected<void, models::ModelError> Exchange::write_progress() {
  response_.elapsed = elapsed_millis(start_);
  response_.elapsed_dns = timeline_->dns_millis();
  if (!persisted_) return {};
  if (auto stored = timeline_->write(response_); !stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::optional<SendResult> Exchange::begin_body() {
  auto& head = head_;
  if (auto recorded = record_head(head); !recorded) return fail(std::move(recorded.error()));
  // A body that came whole with its head is in the file within the same instant: the close,
  // which carries the head too, is then the head's write. Any body still on its way is waited
  // for with the head stored.
  if (persisted_ && !head.complete) {
    if (auto stored = timeline_->write(response_); !stored) return write_failed(std::move(stored.error()));
  }
  auto reader = head.body_reader();
  if (!reader) return fail(SendError::http(SendErrorKind::ReadResponseBody, reader.error()));
  reader_ = std::move(*reader);
  // The body's reads give way instead of waiting: the send is parked between them.
  if (head.waiter) head.waiter->read_without_waiting();
  keep_in_memory_ = !body_sink_ && !persisted_;
  // Not zeroed: a small body would pay for clearing all of it.
  storage_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  last_write_ = Clock::now();
  phase_ = Phase::Body;
  return std::nullopt;
}

std::optional<SendResult> Exchange::read_some() {
  const std::span<char> buffer(storage_.get(), kReadBufferSize);
  while (!canceled()) {
    auto n = reader_->read(buffer);
    if (!n && http::would_block(n.error())) return std::nullopt;
    if (!n) {
      // A cancelled transfer fails its read: that ends the body like its end would.
      if (!canceled()) {
        read_error_ = SendError::http(SendErrorKind::ReadResponseBody, http::Error::body_read(n.error()));
      }
      break;
    }
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    bytes_read_ += *n;
    if (body_file_.is_open()) {
      if (auto written = body_file_.write(chunk); !written) {
        response_.content_length = models::clamp_count(body_file_.written());
        return fail(SendError::io(SendErrorKind::WriteResponseBody, body_file_path_, written.error()));
      }
    }
    if (body_sink_) {
      body_sink_(chunk);
    } else if (keep_in_memory_) {
      if (kept_.size() + chunk.size() > max_body_in_memory_) {
        read_error_ = SendError::http(SendErrorKind::ReadResponseBody,
                                      http::Error::body_read(body_over_memory_text(max_body_in_memory_)));
        break;
      }
      kept_.append(chunk);
    }
    const auto now = Clock::now();
    if (now - last_write_ >= kProgressInterval) {
      response_.content_length = models::clamp_count(bytes_read_);
      if (auto written = write_progress(); !written) return write_failed(std::move(written.error()));
      last_write_ = now;
    }
  }
  if (auto closed = body_file_.close(); !closed) {
    response_.content_length = models::clamp_count(bytes_read_);
    return fail(SendError::io(SendErrorKind::WriteResponseBody, body_file_path_, closed.error()));
  }
  reader_.reset();
  storage_.reset();
  return finish(std::move(read_error_), bytes_read_, head_.content_length, std::move(kept_));
}

SendResult Exchange::finish(std::optional<SendError> read_error, std::uint64_t bytes_read,
                            std::optional<std::uint64_t> reported_length, std::string body) {
  take_capture();
  if (request_body_error_) {
    response_.error = append_error(
        response_.error, "Request succeeded but failed to store request body: " + *request_body_error_);
  }
  // What arrived, not what the head announced: a short body must not read as a whole one.
  response_.content_length = models::clamp_count(bytes_read);
  if (read_error) {
    response_.content_length_compressed.reset();
    return fail(std::move(*read_error));
  }
  if (canceled() && pool_.stopping()) response_.error = append_error(response_.error, kStoppedError);

  response_.state = models::HttpResponseState::Closed;
  response_.elapsed = elapsed_millis(start_);
  response_.elapsed_dns = timeline_->dns_millis();
  response_.content_length_compressed = models::clamp_count(reported_length.value_or(bytes_read));
  // The timeline is complete (and the DNS time final) in the same write that closes the record.
  auto stored = timeline_->close(response_);
  if (!stored) return write_failed(std::move(stored.error()));
  if (persisted_) response_ = std::move(*stored);

  SendOutcome outcome;
  outcome.response = response_;
  outcome.rendered_request = std::move(rendered_);
  if (body_sink_) {
    outcome.body = BodyStreamed{};
  } else if (persisted_) {
    outcome.body = BodyNotKept{};
  } else {
    outcome.body = BodyInMemory{std::move(body)};
  }
  if (context_.cookie_store) outcome.cookies = context_.cookie_store->get_all_cookies();
  return outcome;
}

// Only a file body or a multipart one opens or sizes files while it is built.
bool builds_from_files(const models::HttpRequest& rendered) {
  return rendered.body_type &&
         (*rendered.body_type == "binary" || *rendered.body_type == "multipart/form-data");
}

// A failure before the exchange (render, request building, authentication): the stored record
// is closed with it, so no send leaves its record `initialized`.
asio::awaitable<SendResult> early_failure(SendError error, const std::optional<models::HttpResponse>& response,
                                          const std::optional<PersistenceContext>& persistence,
                                          const models::HttpRequest& request,
                                          asio::any_io_executor blocking, Clock::time_point start) {
  SendFailure failure{std::move(error), {}, {}};
  if (!persistence || request.id.empty() || !response || response->id.empty()) {
    co_return std::unexpected(std::move(failure));
  }
  if (!blocking) blocking = co_await asio::this_coro::executor;
  models::HttpResponseRecorder recorder(persistence->query_manager, persistence->source,
                                        persistence->blob_manager, persistence->response_dir);
  const std::string message = failure.error.message();
  auto stored = co_await asio::co_spawn(
      blocking,
      [&]() -> asio::awaitable<models::HttpResponseRecorder::Result> {
        co_return recorder.fail(*response, message, elapsed_millis(start));
      },
      asio::use_awaitable);
  if (stored) {
    failure.recorded = std::move(*stored);
  } else {
    failure.unrecorded = std::move(stored.error());
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace

asio::awaitable<SendResult> send_http_request(SendInputs inputs) {
  const auto start = Clock::now();
  auto blocking = inputs.blocking ? inputs.blocking : co_await asio::this_coro::executor;
  // Made apart from their co_await: g++ 12 destroys some temporaries of a co_await expression
  // twice.
  auto rendered = co_await templates::render_http_request(
      inputs.context.request, inputs.context.environments, *inputs.template_callback,
      templates::RenderErrorPolicy::fail);
  if (!rendered) {
    auto failing = early_failure(SendError::render(std::move(rendered.error())), inputs.response,
                                 inputs.persistence, inputs.context.request, blocking, start);
    co_return co_await std::move(failing);
  }

  // Building opens a binary body's file and sizes multipart files: blocking work. Other bodies
  // are built where the send is, saving two thread hops.
  std::expected<http::SendableHttpRequest, http::Error> sendable;
  if (builds_from_files(*rendered)) {
    sendable = co_await asio::co_spawn(
        blocking,
        [&]() -> asio::awaitable<std::expected<http::SendableHttpRequest, http::Error>> {
          co_return wire_request(*rendered, inputs.context.resolved_settings);
        },
        asio::use_awaitable);
  } else {
    sendable = wire_request(*rendered, inputs.context.resolved_settings);
  }
  if (!sendable) {
    auto failing = early_failure(SendError::http(SendErrorKind::BuildSendableRequest, sendable.error()),
                                 inputs.response, inputs.persistence, inputs.context.request,
                                 blocking, start);
    co_return co_await std::move(failing);
  }

  if (inputs.auth) {
    auto applied = co_await inputs.auth->apply(*rendered, inputs.context.auth_context_id, *sendable);
    if (!applied) {
      auto failing = early_failure(SendError::prepare(std::move(applied.error())), inputs.response,
                                   inputs.persistence, inputs.context.request, blocking, start);
      co_return co_await std::move(failing);
    }
  }

  std::optional<http::CancelSignal> cancel;
  if (inputs.cancel) cancel = inputs.cancel->signal();
  // What a refused send needs to close its record, the inputs having gone to the exchange.
  const std::optional<models::HttpResponse> response = inputs.response;
  const std::optional<PersistenceContext> persistence = inputs.persistence;
  const models::HttpRequest request = inputs.context.request;
  auto& pool = detail::send_pool(co_await asio::this_coro::executor);
  if (sendable->timeout) sendable->deadline = start + *sendable->timeout;  // queue time included
  auto exchange = std::make_shared<Exchange>(std::move(inputs), std::move(*rendered), std::move(*sendable), pool);
  // A send that stores nothing ends on the thread that hears its response's end.
  std::function<bool()> light = [exchange] { return exchange->ends_in_memory(); };
  std::function<std::optional<SendResult>(const std::function<void()>&)> work =
      [exchange = std::move(exchange)](const std::function<void()>& again) { return exchange->step(again); };
  std::function<SendResult(std::string)> refused = [](std::string reason) -> SendResult {
    return std::unexpected(SendFailure{SendError::start(std::move(reason)), {}, {}});
  };
  auto running = detail::run_on_send_pool<SendResult>(std::move(work), std::move(cancel), std::move(refused),
                                                      std::move(light));
  auto result = co_await std::move(running);
  if (!result && result.error().error.kind() == SendErrorKind::StartSend) {
    auto failing = early_failure(std::move(result.error().error), response, persistence, request,
                                 blocking, start);
    co_return co_await std::move(failing);
  }
  co_return result;
}

}  // namespace quib::send
