// The send pipeline. Rendering and authentication are awaited on the caller's coroutine (they may
// call plugins); the file work of body building runs on the blocking executor; everything from
// the first record write to the closed record (the exchange) is one blocking function on a thread
// of the send's own, since the HTTP layer blocks for the response head and for each body read.
// The timeline writer and the request-body capture run on threads of their own beside it.
#include "quib/send/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "own_thread.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/common.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/send/log.hpp"
#include "quib/send/tasks.hpp"
#include "quib/send/wire.hpp"
#include "quib/templates/render_request.hpp"

namespace quib::send {

namespace asio = boost::asio;

using SendResult = std::expected<SendOutcome, SendError>;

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

constexpr std::size_t kReadBufferSize = 65536;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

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
    }
    return {};
  }

  // Closing is where a delayed write failure (NFS, quotas) shows.
  std::expected<void, std::string> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// A response id names a file in the responses directory: it must be one plain file name.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One send from the first record write to its end (steps after authentication). Owned by the
// send's thread; the task threads it starts are always joined before it goes.
class Exchange {
 public:
  Exchange(SendInputs inputs, models::HttpRequest rendered, http::SendableHttpRequest sendable)
      : context_(std::move(inputs.context)),
        response_(inputs.response ? std::move(*inputs.response) : fresh_response()),
        persistence_(std::move(inputs.persistence)),
        transport_(std::move(inputs.transport)),
        event_forwarder_(std::move(inputs.event_forwarder)),
        body_sink_(std::move(inputs.body_sink)),
        cancel_(std::move(inputs.cancel)),
        rendered_(std::move(rendered)),
        sendable_(std::move(sendable)) {}

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() {
    sendable_.reset();  // a request body still held here would keep the capture waiting
    end_event_task();
    join_capture();
  }

  SendResult run();
  SendResult run_steps();

 private:
  static models::HttpResponse fresh_response() {
    models::HttpResponse response;
    response.model = "http_response";
    response.created_at = models::now_utc();
    response.updated_at = response.created_at;
    return response;
  }

  void prepare_record();
  std::expected<void, SendError> store_record();
  void start_request_body_storage();
  void start_timeline();
  SendResult transport_failed(const http::Error& error, const std::string& url);
  SendResult read_response(http::SendableHttpResponse& head);
  std::expected<void, SendError> record_head(const http::SendableHttpResponse& head);
  SendResult finish(std::optional<SendError> read_error, std::uint64_t bytes_read,
                    std::optional<std::uint64_t> reported_length, std::string body);
  bool canceled() const { return cancel_ && cancel_->is_canceled(); }
  void end_event_task();
  std::optional<std::expected<std::uint64_t, std::string>> join_capture();

  SendContext context_;
  models::HttpResponse response_;
  std::optional<PersistenceContext> persistence_;
  std::shared_ptr<TransportHook> transport_;
  std::optional<http::EventSender> event_forwarder_;
  BodySink body_sink_;
  std::optional<CancelReceiver> cancel_;
  models::HttpRequest rendered_;
  std::optional<http::SendableHttpRequest> sendable_;

  bool persisted_ = false;
  bool stored_ = false;  // the first write is done
  Clock::time_point start_ = Clock::now();
  std::optional<std::string> request_body_error_;
  DnsTimingCell dns_ = std::make_shared<std::atomic<std::int32_t>>(0);
  http::EventSender events_;
  std::thread event_thread_;
  std::thread capture_thread_;
  std::optional<std::expected<std::uint64_t, std::string>> capture_result_;
  std::filesystem::path body_file_path_;
  BodyFile body_file_;
};

SendResult Exchange::run() {
  SendResult result = run_steps();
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

SendResult Exchange::run_steps() {
  prepare_record();
  persisted_ = persistence_ && !response_.request_id.empty();
  if (persisted_) {
    if (auto stored = store_record(); !stored) return std::unexpected(std::move(stored.error()));
  } else if (response_.id.empty()) {
    response_.id = models::generate_prefixed_model_id("rs");
  }
  if (persisted_) start_request_body_storage();
  start_timeline();

  const std::string sent_url = sendable_->url;
  http::CookieOptions cookies{context_.cookie_store,
                              context_.resolved_settings.send_cookies.value,
                              context_.resolved_settings.store_cookies.value};
  auto head = transport_->send(std::move(*sendable_), events_, std::move(cookies));
  sendable_.reset();
  if (!head) return transport_failed(head.error(), sent_url);
  return read_response(*head);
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
  r.request_headers = header_rows(sendable.headers);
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

std::expected<void, SendError> Exchange::store_record() {
  auto stored = persistence_->query_manager.with_tx(
      [&](models::ClientDb& db) -> std::expected<models::HttpResponse, models::ModelError> {
        // After the first write the row must still be there: a response the user deleted
        // during the send is not brought back by a later write.
        if (stored_) {
          auto found =
              db.db().find_one<models::HttpResponse>(models::RecordKind::id_column, response_.id);
          if (!found) return std::unexpected(std::move(found.error()));
        }
        return upsert_http_response(db, response_, persistence_->source);
      });
  if (!stored) return std::unexpected(SendError::model(SendErrorKind::PersistResponse, stored.error()));
  response_ = std::move(*stored);
  stored_ = true;
  return {};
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
  auto chunks = std::make_shared<ChunkChannel>();
  stream.reader = tee_reader(std::move(stream.reader), chunks);
  capture_thread_ = std::thread([this, body_id, blobs = persistence_->blob_manager, chunks] {
    capture_result_ = request_body_capture_task(body_id, blobs, chunks);
  });
}

void Exchange::start_timeline() {
  events_ = std::make_shared<http::EventChannel>(100);
  std::optional<EventPersistence> persistence;
  if (persisted_) persistence = EventPersistence{persistence_->query_manager, persistence_->source};
  event_thread_ = std::thread(response_event_task, std::move(persistence), response_.id,
                              response_.workspace_id, events_, dns_, event_forwarder_);
  start_ = Clock::now();
  for (auto& entry : models::resolved_settings_to_events(context_.resolved_settings)) {
    if (auto* setting = std::get_if<models::HttpResponseEventSetting>(&entry)) {
      events_->try_send(std::move(*setting));
    }
  }
}

void Exchange::end_event_task() {
  if (events_) events_->close();
  if (event_thread_.joinable()) event_thread_.join();
}

std::optional<std::expected<std::uint64_t, std::string>> Exchange::join_capture() {
  if (!capture_thread_.joinable()) return std::nullopt;
  capture_thread_.join();
  return std::move(capture_result_);
}

SendResult Exchange::transport_failed(const http::Error& error, const std::string& url) {
  if (persisted_) {
    if (auto written = persist_http_response(*persistence_, response_, start_, error.message(), url);
        !written) {
      log().debug("Failed to record the failed send: {}", written.error().message());
    }
  }
  end_event_task();
  join_capture();
  return std::unexpected(SendError::http(SendErrorKind::SendRequest, error));
}

std::expected<void, SendError> Exchange::record_head(const http::SendableHttpResponse& head) {
  auto& r = response_;
  r.elapsed_headers = elapsed_millis(start_);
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
    r.body_path = codec::lossy_utf8(body_file_path_.string());
  }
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
  r.elapsed_dns = dns_->load();
  if (persisted_) {
    if (auto stored = store_record(); !stored) return stored;
  }
  if (persistence_) {
    if (auto created = body_file_.create(body_file_path_); !created) {
      return std::unexpected(
          SendError::io(SendErrorKind::WriteResponseBody, body_file_path_, created.error()));
    }
  }
  return {};
}

SendResult Exchange::read_response(http::SendableHttpResponse& head) {
  if (auto recorded = record_head(head); !recorded) return std::unexpected(std::move(recorded.error()));
  auto reader = head.body_reader();
  if (!reader) return std::unexpected(SendError::http(SendErrorKind::ReadResponseBody, reader.error()));

  const bool keep_in_memory = !body_sink_ && !persisted_;
  std::string kept;
  std::vector<char> buffer(kReadBufferSize);
  std::uint64_t bytes_read = 0;
  auto last_progress = start_;
  std::optional<SendError> read_error;
  while (!canceled()) {
    auto n = (*reader)->read(buffer);
    if (!n) {
      // A cancelled transfer fails its read: that ends the body like its end would.
      if (!canceled()) {
        read_error = SendError::http(SendErrorKind::ReadResponseBody, http::Error::body_read(n.error()));
      }
      break;
    }
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    bytes_read += *n;
    if (body_file_.is_open()) {
      if (auto written = body_file_.write(chunk); !written) {
        return std::unexpected(
            SendError::io(SendErrorKind::WriteResponseBody, body_file_path_, written.error()));
      }
    }
    if (body_sink_) {
      body_sink_(chunk);
    } else if (keep_in_memory) {
      kept.append(chunk);
    }
    const auto now = Clock::now();
    if (now - last_progress >= kProgressInterval) {
      response_.elapsed = elapsed_millis(start_, now);
      response_.content_length = models::clamp_count(bytes_read);
      response_.elapsed_dns = dns_->load();
      if (persisted_) {
        if (auto stored = store_record(); !stored) return std::unexpected(std::move(stored.error()));
      }
      last_progress = now;
    }
  }
  if (auto closed = body_file_.close(); !closed) {
    return std::unexpected(
        SendError::io(SendErrorKind::WriteResponseBody, body_file_path_, closed.error()));
  }
  reader->reset();
  return finish(std::move(read_error), bytes_read, head.content_length, std::move(kept));
}

SendResult Exchange::finish(std::optional<SendError> read_error, std::uint64_t bytes_read,
                            std::optional<std::uint64_t> reported_length, std::string body) {
  if (request_body_error_) {
    response_.error = append_error(
        response_.error, "Request succeeded but failed to store request body: " + *request_body_error_);
  }
  // The timeline is complete (and the DNS time final) before the record closes.
  end_event_task();
  if (read_error) {
    if (persisted_) {
      if (auto written = persist_http_response(*persistence_, response_, start_,
                                               read_error->message(), response_.url);
          !written) {
        log().debug("Failed to record the failed body read: {}", written.error().message());
      }
    }
    if (auto captured = join_capture(); captured && !*captured) {
      log().warn("Failed to store request body after response error: {}", captured->error());
    }
    return std::unexpected(std::move(*read_error));
  }

  response_.state = models::HttpResponseState::Closed;
  response_.elapsed = elapsed_millis(start_);
  response_.elapsed_dns = dns_->load();
  response_.content_length = models::clamp_count(bytes_read);
  response_.content_length_compressed = models::clamp_count(reported_length.value_or(bytes_read));
  if (persisted_) {
    if (auto stored = store_record(); !stored) return std::unexpected(std::move(stored.error()));
  }

  if (auto captured = join_capture()) {
    bool changed = false;
    if (!*captured) {
      response_.error = append_error(
          response_.error, "Request succeeded but failed to store request body: " + captured->error());
      changed = true;
    } else if (const auto length = models::clamp_count(**captured);
               response_.request_content_length != length) {
      response_.request_content_length = length;
      changed = true;
    }
    if (changed && persisted_) {
      if (auto stored = store_record(); !stored) return std::unexpected(std::move(stored.error()));
    }
  }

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

}  // namespace

asio::awaitable<SendResult> send_http_request(SendInputs inputs) {
  auto rendered = co_await templates::render_http_request(
      inputs.context.request, inputs.context.environments, *inputs.template_callback,
      templates::RenderErrorPolicy::fail);
  if (!rendered) co_return std::unexpected(SendError::render(std::move(rendered.error())));

  // Building opens a binary body's file and sizes multipart files: blocking work.
  auto blocking = inputs.blocking ? inputs.blocking : co_await asio::this_coro::executor;
  auto sendable = co_await asio::co_spawn(
      blocking,
      [&]() -> asio::awaitable<std::expected<http::SendableHttpRequest, http::Error>> {
        co_return wire_request(*rendered, inputs.context.resolved_settings);
      },
      asio::use_awaitable);
  if (!sendable) {
    co_return std::unexpected(SendError::http(SendErrorKind::BuildSendableRequest, sendable.error()));
  }

  if (inputs.auth) {
    auto applied = co_await inputs.auth->apply(*rendered, inputs.context.auth_context_id, *sendable);
    if (!applied) co_return std::unexpected(SendError::prepare(std::move(applied.error())));
  }

  std::optional<http::CancelSignal> cancel;
  if (inputs.cancel) cancel = inputs.cancel->signal();
  // Named rather than built inside the co_await: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  std::function<SendResult()> work =
      [exchange = std::make_shared<Exchange>(std::move(inputs), std::move(*rendered),
                                             std::move(*sendable))]() mutable {
        auto result = exchange->run();
        exchange.reset();  // its task threads are joined here, on the send's thread
        return result;
      };
  auto result = co_await detail::run_on_own_thread<SendResult>(std::move(work), std::move(cancel));
  co_return result;
}

}  // namespace quib::send
