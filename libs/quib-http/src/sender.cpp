// One exchange over libcurl's multi interface, driven by the process's transfer loop: `start`
// hands the transfer to the loop and the pending hop gives the response once its head is in;
// the body reader takes the rest as it arrives, the transfer pausing while the reader is behind.
// A cancel is posted to the loop as it is made.
#include "quib/http/sender.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "alarms.hpp"
#include "client_impl.hpp"
#include "transfer_loop.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/http/log.hpp"
#include "quib/http/text.hpp"
#include "quib/http/url.hpp"
#include "quib/tls/openssl.hpp"

namespace quib::http {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// libcurl's receive buffer: a large body arrives in reads of up to this much instead of its
// default 16 KiB (34,000 reads for 256 MB), and the reader takes as much at a time.
constexpr std::size_t kReceiveBufferSize = 512 * 1024;
constexpr std::size_t kPendingLimit = kReceiveBufferSize;  // body bytes held before the transfer pauses
// Deliveries held before the transfer pauses, however few their bytes: libcurl reads a socket
// while it has data, and a body of one-byte chunks would otherwise cost the shared loop half a
// million calls before its byte bound, while every other transfer waits its turn.
constexpr std::size_t kPendingDeliveries = 1024;
constexpr std::size_t kUploadChunk = 4096;
// The most of a whole body whose end may be taken on the thread that heard it.
constexpr std::size_t kLightBody = 64 * 1024;
// The request body read ahead of the transfer, on the owner's thread.
constexpr std::size_t kUploadBuffer = 64 * 1024;
// The response head's bounds (all heads of the exchange, 1xx and trailers included), so a
// hostile server cannot make a send hold or record an endless head: Chromium's 256 KiB, and far
// more fields than any real response carries.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
constexpr std::size_t kMaxHeadFields = 1000;
// libcurl's own bounds, fixed when it is built (7.88): an HTTP/2 head of 128 KiB as it writes it
// out, and one field line of 100 KiB ("name: value" and its line end, under HTTP/2 too).
constexpr std::size_t kCurlHttp2HeadBytes = 128 * 1024;
constexpr std::size_t kCurlFieldLineBytes = 100 * 1024;
// nghttp2's bound on a head it sends, fixed in libcurl's session: 64 KiB as nghttp2 counts the
// fields before compressing them (each name and value with 12 bytes, and 17 for the head). A
// head past it is not sent, and libcurl, which tries a new connection each time, fails
// "Connection died, tried 5 times before giving up".
constexpr std::size_t kNghttp2SentHeadBytes = 64 * 1024;
constexpr std::size_t kNghttp2FieldBytes = 12;
constexpr std::size_t kNghttp2HeadBytes = 17;

// A request's head as nghttp2 counts it against kNghttp2SentHeadBytes, and its largest field.
struct Http2Head {
  std::size_t bytes = kNghttp2HeadBytes;
  std::string largest;
  std::size_t largest_bytes = 0;

  void add(std::string_view name, std::string_view value, bool requested) {
    bytes += name.size() + value.size() + kNghttp2FieldBytes;
    if (requested && name.size() + value.size() > largest_bytes) {
      largest = name;
      largest_bytes = name.size() + value.size();
    }
  }
};

bool is_token(std::string_view text) { return is_valid_header_name(text); }

// Each name (lower-cased) at the place of its first value, with all its values together; one
// pass, so a head of many fields costs no more than its length.
Headers grouped(const Headers& headers) {
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::string name = lower(headers[i].first);
    const auto [found, added] = group_of.try_emplace(name, groups.size());
    if (added) {
      groups.emplace_back();
      names.push_back(std::move(name));
    }
    groups[found->second].push_back(i);
  }
  Headers out;
  out.reserve(headers.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const std::size_t i : groups[g]) out.emplace_back(names[g], headers[i].second);
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return lower(h.first) == name; });
}

// Whether the request says its body is chunked (a "chunked" coding in Transfer-Encoding).
bool declares_chunked(const Headers& headers) {
  return std::ranges::any_of(headers, [](const Header& h) {
    return lower(h.first) == "transfer-encoding" && lower(h.second).find("chunked") != std::string::npos;
  });
}

// What libcurl knows of the final head, read in the loop's turn when the head is in (the
// handle is the loop's while the transfer runs).
struct HeadInfo {
  long status = 0, version = 0, port = 0;
  std::string effective_url;
  std::string ip;
  curl_off_t length = -1;
};

HeadInfo head_info(CURL* easy) {
  HeadInfo info;
  char* effective_url = nullptr;
  char* ip = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &info.status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &info.version);
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &info.port);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &info.length);
  if (effective_url) info.effective_url = effective_url;
  if (ip) info.ip = ip;
  return info;
}

// The state of one transfer, shared by its owner (the pending head, then the response body) and
// the transfer loop while the loop drives it. The callbacks run in the loop's turns (on its
// thread, or on the adding thread's first turn) and only move bytes in memory; whatever waits (reading the request body from its source, handing the
// response body on) is the owner's, on the owner's thread. `mutex_` guards what both sides see.
class Exchange final : public LoopTransfer, public BodyWaiter, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(CancelSignal cancel) : cancel_(std::move(cancel)) {
    easy_ = curl_easy_init();
    // A name cache of its own, as with a multi handle of its own: one send's resolved
    // addresses never reach another's.
    share_ = curl_share_init();
    if (share_ && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  ~Exchange() override {
    curl_easy_cleanup(easy_);
    curl_share_cleanup(share_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  // Kept alive for the transfer.
  std::shared_ptr<Curl_URL> url_;
  std::shared_ptr<ssl_ctx_st> tls_context_;
  std::string_view alpn_;  // the ALPN list offered in place of libcurl's (wire form), when not empty
  std::shared_ptr<const std::string> upload_bytes_;
  std::unique_ptr<ByteReader> upload_stream_;  // read on the owner's thread only
  std::optional<std::chrono::milliseconds> timeout_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string upload_error_;
  std::string head_error_;  // the head broke one of its bounds
  std::optional<Http2Head> http2_head_;  // the request's, when it may go over HTTP/2
  std::string protocol_error_;  // the connection speaks a protocol the client does not allow

  // The head of the current response (a 1xx head is replaced by the next one).
  Headers raw_headers_;
  bool head_done_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t head_fields_ = 0;
  std::optional<HeadInfo> head_info_;
  bool head_taken_ = false;  // the owner reads the body now

  std::string pending_;
  std::size_t pending_deliveries_ = 0;  // libcurl's calls that made pending_, since it was last empty
  std::size_t pending_pos_ = 0;
  bool paused_ = false;
  // The request body on its way from the owner's thread to the loop's.
  std::string upload_buffer_;
  std::size_t upload_pos_ = 0;
  bool upload_end_ = false;
  bool upload_wanted_ = false;  // the owner should read more of it
  bool upload_paused_ = false;  // the transfer waits for it
  bool started_ = false;
  bool done_ = false;
  bool canceled_ = false;  // the loop removed it on cancel
  bool without_waiting_ = false;
  CURLcode result_ = CURLE_OK;
  CURLMcode multi_result_ = CURLM_OK;  // a failure of the multi handle itself
  CancelSignal cancel_;
  CancelSignal::Watch cancel_watch_;  // ends the transfer on the loop once cancelled
  std::function<void()> wake_;

  CURL* easy() const override { return easy_; }
  bool canceled() const override { return cancel_.is_canceled(); }

  void ended(CURLcode result, CURLMcode multi_result, bool canceled) override {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      result_ = result;
      multi_result_ = multi_result;
      canceled_ = canceled;
      if (!head_info_) head_info_ = head_info(easy_);
    }
    signal();
  }

  void start() {
    fill_upload();
    started_ = true;
    // Weak: the signal keeps its watches, and this exchange keeps the signal.
    cancel_watch_ = cancel_.watch([weak = weak_from_this()] {
      if (auto self = weak.lock()) TransferLoop::shared().cancel(std::move(self));
    });
    TransferLoop::shared().add(shared_from_this());
  }

  // The owner lets go: a transfer still running leaves the loop.
  void abandon() {
    bool running = false;
    {
      const std::lock_guard lock(mutex_);
      running = started_ && !done_;
      wake_ = nullptr;
    }
    if (running) TransferLoop::shared().drop(shared_from_this());
  }

  // Whether the owner has something to do: the head or body bytes it waits for, the end, a
  // cancel, or more of the request body to read.
  bool ready_locked() const {
    if (upload_wanted_ || done_ || cancel_.is_canceled()) return true;
    return head_taken_ ? pending_pos_ < pending_.size() : head_done_;
  }

  void read_without_waiting() override {
    const std::lock_guard lock(mutex_);
    without_waiting_ = true;
  }

  bool arm(std::function<void()> wake) override {
    const std::lock_guard lock(mutex_);
    if (ready_locked()) return false;
    wake_ = std::move(wake);
    return true;
  }

  // Waits on this thread until the owner has something to do.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_locked(); });
  }

  // Tells the owner that something changed; called by the loop's side with no lock held.
  void signal() {
    std::function<void()> wake;
    {
      const std::lock_guard lock(mutex_);
      wake = std::exchange(wake_, nullptr);
    }
    changed_.notify_all();
    if (wake) TransferLoop::shared().wake_owner(std::move(wake));
  }

  // Reads more of a streamed request body when the transfer asked for it: on the owner's
  // thread, since the source is a file or a reader that stores what it reads.
  void fill_upload() {
    {
      const std::lock_guard lock(mutex_);
      if (!upload_stream_ || upload_end_ || !upload_error_.empty()) return;
      if (started_ && !upload_wanted_) return;
      upload_wanted_ = false;
    }
    std::string bytes;
    std::string error;
    bool end = false;
    char chunk[kUploadChunk];
    while (bytes.size() < kUploadBuffer) {
      auto n = upload_stream_->read(std::span<char>(chunk, sizeof chunk));
      if (!n) {
        error = n.error();
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      bytes.append(chunk, *n);
    }
    bool resume = false;
    {
      const std::lock_guard lock(mutex_);
      upload_buffer_.erase(0, upload_pos_);
      upload_pos_ = 0;
      upload_buffer_ += bytes;
      upload_end_ = end;
      if (!error.empty()) upload_error_ = std::move(error);
      resume = std::exchange(upload_paused_, false);
    }
    if (resume) TransferLoop::shared().resume(shared_from_this());
  }

  Error failure() const {
    if (result_ == CURLE_OPERATION_TIMEDOUT)
      return Error::timeout(timeout_.value_or(std::chrono::milliseconds(0)));
    if (!upload_error_.empty()) return Error::client("error reading request body: " + upload_error_);
    if (!protocol_error_.empty()) return Error::client(protocol_error_);
    if (!head_error_.empty()) return Error::client(head_error_);
    if (multi_result_ != CURLM_OK) return Error::client(curl_multi_strerror(multi_result_));
    if (auto bound = curl_head_bound()) return Error::client(std::move(*bound));
    if (auto bound = http2_sent_head_bound()) return Error::client(std::move(*bound));
    std::string text = curl_easy_strerror(result_);
    if (error_[0] != '\0') text += std::string(": ") + error_;
    return Error::client(text);
  }

  // A head that passed one of libcurl's bounds fails in its words ("Out of memory", nghttp2's
  // "The user callback function failed") before the head's end: a status line too long to read
  // (no status yet), a field too long, or an HTTP/2 head too large.
  std::optional<std::string> curl_head_bound() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_header* pseudo = nullptr;
    const bool http2_status = curl_easy_header(easy_, ":status", 0, CURLH_PSEUDO, -1, &pseudo) == CURLHE_OK;
    if (head_done_) return std::nullopt;
    if (status == 0 && !http2_status) {
      // The request had gone (a proxy's tunnel included), so what overflowed is the answer's
      // first line.
      curl_off_t sent_at = 0;
      curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
      if (result_ != CURLE_OUT_OF_MEMORY || sent_at <= 0) return std::nullopt;
      return fmt::format("The response's status line exceeds the limit of {} KiB", kCurlFieldLineBytes / 1024);
    }
    if (result_ == CURLE_RECV_ERROR && std::string_view(error_).find("returned -902") != std::string_view::npos)
      return fmt::format("Response headers exceed the limit of {} KiB of HTTP/2", kCurlHttp2HeadBytes / 1024);
    // libcurl fails the field before any callback sees it: it is named by the one before it.
    if (result_ == CURLE_OUT_OF_MEMORY)
      return fmt::format("Response headers exceed the limit of {} KiB for one field: {}", kCurlFieldLineBytes / 1024,
                         raw_headers_.empty() ? std::string("the first field")
                                              : fmt::format("the field after {:?}", raw_headers_.back().first));
    return std::nullopt;
  }

  // A request whose head nghttp2 would not send fails as a connection that died before any
  // answer.
  std::optional<std::string> http2_sent_head_bound() const {
    if (result_ != CURLE_RECV_ERROR || !http2_head_ || http2_head_->bytes <= kNghttp2SentHeadBytes) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) return std::nullopt;
    return fmt::format(
        "Request headers exceed the limit of {} KiB of HTTP/2: they count {} bytes, the largest field, {:?}, {} bytes",
        kNghttp2SentHeadBytes / 1024, http2_head_->bytes, http2_head_->largest, http2_head_->largest_bytes);
  }

  std::expected<std::size_t, std::string> read_body(std::span<char> buffer) {
    while (true) {
      fill_upload();
      std::unique_lock lock(mutex_);
      if (pending_pos_ < pending_.size()) {
        const std::size_t n = std::min(buffer.size(), pending_.size() - pending_pos_);
        std::memcpy(buffer.data(), pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        if (pending_pos_ == pending_.size()) {
          pending_.clear();
          pending_pos_ = 0;
          pending_deliveries_ = 0;
        }
        return n;
      }
      if (canceled_) return std::unexpected(Error::canceled().message());
      if (done_) {
        if (result_ != CURLE_OK) return std::unexpected(failure().message());
        return 0;
      }
      if (cancel_.is_canceled()) return std::unexpected(Error::canceled().message());
      // A transfer that stays paused would wait here until cancelled.
      if (std::exchange(paused_, false)) {
        lock.unlock();
        TransferLoop::shared().resume(shared_from_this());
        lock.lock();
      }
      if (without_waiting_ && !ready_locked()) return std::unexpected(std::string(kWouldBlock));
      changed_.wait(lock, [&] { return ready_locked(); });
    }
  }

  // Runs the header logic below under the lock, and tells the owner once the head is in.
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    bool head_now = false;
    std::size_t taken = 0;
    {
      const std::lock_guard lock(self.mutex_);
      const bool before = self.head_done_;
      taken = on_header(data, size, count, user);
      head_now = !before && self.head_done_;
      if (head_now) self.head_info_ = head_info(self.easy_);
    }
    if (head_now) self.signal();
    return taken;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    self.head_bytes_ += line.size();
    if (self.head_bytes_ > kMaxHeadBytes) {
      self.head_error_ = fmt::format("Response headers exceed the limit of {} KiB", kMaxHeadBytes / 1024);
      return 0;  // libcurl ends the transfer
    }
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self.raw_headers_.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self.easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) self.head_done_ = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obs-fold continues the field above it, read as one space (RFC 9112 5.2); libcurl
      // hands it over as a line of its own.
      const std::string_view more = trim(line, " \t");
      if (self.head_done_ || self.raw_headers_.empty() || more.empty()) return size * count;
      std::string& value = self.raw_headers_.back().second;
      if (!value.empty()) value += ' ';
      value += more;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (++self.head_fields_ > kMaxHeadFields) {
        self.head_error_ = fmt::format("Response headers exceed the limit of {} fields", kMaxHeadFields);
        return 0;
      }
      // A trailer field, after the body, is not merged into the head (RFC 9110 6.5): neither
      // the response's headers nor the cookie jar take it.
      if (self.head_done_) return size * count;
      self.raw_headers_.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1), " \t")));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    {
      const std::lock_guard lock(self.mutex_);
      if (self.pending_.size() - self.pending_pos_ >= kPendingLimit || self.pending_deliveries_ >= kPendingDeliveries) {
        self.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self.pending_.append(data, size * count);
      ++self.pending_deliveries_;
    }
    self.signal();
    return size * count;
  }

  // libcurl makes a fresh context for each connection: it gets the roots and identity of the
  // shared one instead of loading its own, and the ALPN list of a fixed version in place of
  // libcurl's, which is on the context before this runs.
  static CURLcode on_tls_context(CURL*, void* ssl_ctx, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    auto* context = static_cast<ssl_ctx_st*>(ssl_ctx);
    if (!tls::lend_client_setup(context, self.tls_context_.get())) return CURLE_SSL_CERTPROBLEM;
    if (self.alpn_.empty()) return CURLE_OK;
    return set_alpn(context, self.alpn_);
  }

  // Through a proxy libcurl keeps loading its own roots and identity, and runs this for the
  // server's connection and, through an https proxy, for the proxy's own first: only the
  // server's, made once the proxy has answered the CONNECT with a 2xx, gets the ALPN list of a
  // fixed version. The proxy's keeps libcurl's (HTTP/1.1: libcurl speaks no HTTP/2 to a proxy).
  static CURLcode on_proxied_tls_context(CURL* easy, void* ssl_ctx, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    long tunnel = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) != CURLE_OK || tunnel / 100 != 2) {
      return CURLE_OK;
    }
    return set_alpn(static_cast<ssl_ctx_st*>(ssl_ctx), self.alpn_);
  }

  // OpenSSL answers 0 on success here.
  static CURLcode set_alpn(ssl_ctx_st* context, std::string_view alpn) {
    return SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(alpn.data()),
                                   static_cast<unsigned>(alpn.size())) == 0
               ? CURLE_OK
               : CURLE_SSL_CONNECT_ERROR;
  }

  // A client of HTTP/2 alone: a server that agreed to no protocol, or chose HTTP/1.1, gets no
  // request: the connection ends here, once made and before the request is written.
  static int on_connected(void* user, char*, char*, int, int) {
    auto& self = *static_cast<Exchange*>(user);
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(self.easy_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
      return CURL_PREREQFUNC_OK;
    const unsigned char* alpn = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &length);
    const std::string chosen(reinterpret_cast<const char*>(alpn), alpn ? length : 0);
    if (chosen == "h2") return CURL_PREREQFUNC_OK;
    const std::lock_guard lock(self.mutex_);
    self.protocol_error_ = fmt::format(
        "The server chose HTTP/1.1 ({}) and the client is set to HTTP/2 only: the request was not sent",
        chosen.empty() ? "it agreed to no ALPN protocol" : fmt::format("ALPN {:?}", chosen));
    return CURL_PREREQFUNC_ABORT;
  }

  // Hands over what the owner has read of the request body; with nothing read yet the transfer
  // pauses until the owner has read more.
  static std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    std::size_t n = 0;
    {
      const std::lock_guard lock(self.mutex_);
      const std::size_t held = self.upload_buffer_.size() - self.upload_pos_;
      if (held > 0) {
        n = std::min(size * count, held);
        std::memcpy(buffer, self.upload_buffer_.data() + self.upload_pos_, n);
        self.upload_pos_ += n;
        // Read ahead once the buffer runs low, so the transfer seldom waits.
        const bool low = held - n < kUploadBuffer / 2;
        if (!low || self.upload_end_ || !self.upload_error_.empty() || self.upload_wanted_) return n;
        self.upload_wanted_ = true;
      } else if (!self.upload_error_.empty()) {
        return CURL_READFUNC_ABORT;
      } else if (self.upload_end_) {
        return 0;
      } else {
        self.upload_wanted_ = true;
        self.upload_paused_ = true;
      }
    }
    self.signal();
    return n > 0 ? n : CURL_READFUNC_PAUSE;
  }
};

// The raw body: reads the exchange and reports each delivery's size.
class CountingReader final : public ByteReader {
 public:
  CountingReader(std::shared_ptr<Exchange> exchange, EventSender events)
      : exchange_(std::move(exchange)), events_(std::move(events)) {}
  ~CountingReader() override { exchange_->abandon(); }
  CountingReader(const CountingReader&) = delete;
  CountingReader& operator=(const CountingReader&) = delete;
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    auto n = exchange_->read_body(buffer);
    if (n && *n > 0) emit(events_, models::HttpResponseEventChunkReceived{*n});
    return n;
  }

 private:
  std::shared_ptr<Exchange> exchange_;
  EventSender events_;
};
std::string resolve_entry(const std::string& host, std::uint16_t port, const std::vector<std::string>& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

// An option libcurl reads as a long, with its value.
struct LongOption {
  CURLoption option;
  long value;
};

// The options of one easy handle, applied in order. The first option libcurl refuses is kept and
// the rest are skipped, so the set-up reads as a list and fails once, with libcurl's reason.
class EasySetup {
 public:
  explicit EasySetup(CURL* easy) : easy_(easy) {}

  template <class T>
  void set(CURLoption option, T value) {
    // libcurl reads integer options as long; an enumerator would travel as an int.
    if constexpr (std::is_enum_v<T>) {
      set(option, static_cast<long>(value));
    } else if (result_ == CURLE_OK) {
      result_ = curl_easy_setopt(easy_, option, value);
    }
  }

  void set_all(std::span<const LongOption> options) {
    for (const auto& [option, value] : options) set(option, value);
  }

  // A text option: libcurl reads it as a C string, so a NUL byte would cut it short; `what`
  // names it in the refusal.
  void set_text(CURLoption option, const std::string& text, std::string_view what) {
    if (refused_nul(text, what)) return;
    set(option, text.c_str());
  }

  // Appends `line` to a header or resolve list; the list is kept as it was when libcurl cannot.
  void append(curl_slist*& list, const std::string& line, std::string_view what) {
    if (result_ != CURLE_OK || refused_nul(line, what)) return;
    if (curl_slist* longer = curl_slist_append(list, line.c_str())) {
      list = longer;
    } else {
      result_ = CURLE_OUT_OF_MEMORY;
    }
  }

  std::expected<void, Error> result() const {
    if (result_ == CURLE_OK) return {};
    const std::string why = refusal_.empty() ? std::string(curl_easy_strerror(result_)) : refusal_;
    return std::unexpected(Error::client("could not set up the transfer: " + why));
  }

 private:
  bool refused_nul(std::string_view text, std::string_view what) {
    if (result_ != CURLE_OK) return true;
    if (!codec::holds_nul(text)) return false;
    result_ = CURLE_BAD_FUNCTION_ARGUMENT;
    refusal_ = std::string(what) + " holds a NUL byte";
    return true;
  }

  CURL* easy_;
  CURLcode result_ = CURLE_OK;
  std::string refusal_;  // why a text was refused before libcurl saw it
};

HttpVersionSeen version_seen(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return HttpVersionSeen::Http10;
    case CURL_HTTP_VERSION_2_0: return HttpVersionSeen::Http2;
    case CURL_HTTP_VERSION_3: return HttpVersionSeen::Http3;
    default: return HttpVersionSeen::Http11;
  }
}

// Every transfer: no signals, no redirects or connection reuse of libcurl's own (the transaction
// follows redirects, and a client keeps no idle connections), no proxy CONNECT head in the
// response, a large receive buffer.
constexpr LongOption kEveryTransfer[] = {
    {CURLOPT_NOSIGNAL, 1L},
    {CURLOPT_FOLLOWLOCATION, 0L},
    {CURLOPT_FORBID_REUSE, 1L},
    {CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L},
    {CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferSize)},
    // The roots are read for each transfer, as with a multi handle of its own: the shared one
    // would otherwise keep the first transfer's store for a day.
    {CURLOPT_CA_CACHE_TIMEOUT, 0L},
    // libcurl looks a proxy's name up on a thread of its own; a transfer that ends before the
    // answer (a cancel, a timeout) would otherwise wait for it on the transfer loop's thread,
    // holding every transfer for as long as the name server takes. The thread is let go instead.
    {CURLOPT_QUICK_EXIT, 1L},
};
constexpr LongOption kValidated[] = {{CURLOPT_SSL_VERIFYPEER, 1L}, {CURLOPT_SSL_VERIFYHOST, 2L}};
// Unvalidated connections also accept the small keys, old digests and old protocol versions of
// older servers (the cipher list below); validated ones keep OpenSSL's defaults.
constexpr LongOption kUnvalidated[] = {
    {CURLOPT_SSL_VERIFYPEER, 0L},
    {CURLOPT_SSL_VERIFYHOST, 0L},
    {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0)},
};

long curl_http_version(models::HttpVersion version) {
  switch (version) {
    case models::HttpVersion::Http1: return CURL_HTTP_VERSION_1_1;
    case models::HttpVersion::Http2: return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    case models::HttpVersion::Auto: break;
  }
  return CURL_HTTP_VERSION_2TLS;
}

void apply_client(EasySetup& setup, const HttpClient& client) {
  setup.set_all(kEveryTransfer);
  setup.set(CURLOPT_PROTOCOLS_STR, "http,https");
  setup.set(CURLOPT_HTTP_VERSION, curl_http_version(client.http_version));
  if (client.validate_certificates) {
    setup.set_all(kValidated);
  } else {
    setup.set_all(kUnvalidated);
    setup.set(CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
  }
}

void apply_http2_only(EasySetup& setup, const HttpClient& client, const ParsedUrl& url, Exchange& exchange) {
  if (client.http_version != models::HttpVersion::Http2 || url.scheme != "https") return;
  setup.set(CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
  setup.set(CURLOPT_PREREQDATA, &exchange);
}

void apply_pkcs12_identity(EasySetup& setup, const HttpClient& client) {
  if (!client.identity) return;
  curl_blob blob{const_cast<char*>(client.identity->der.data()), client.identity->der.size(), CURL_BLOB_COPY};
  setup.set(CURLOPT_SSLCERT_BLOB, &blob);
  setup.set(CURLOPT_SSLCERTTYPE, "P12");
  setup.set_text(CURLOPT_KEYPASSWD, client.identity->password, "the client certificate's passphrase");
}

// What an https connection offers for a fixed version; `auto` keeps libcurl's "h2" and
// "http/1.1". With "http/1.1" beside "h2", a server that speaks both but prefers HTTP/1.1 would
// choose it, and an `http2` send would fail where it could have had HTTP/2.
std::string_view alpn_offered(models::HttpVersion version) {
  switch (version) {
    case models::HttpVersion::Http2: return std::string_view("\x02h2", 3);
    case models::HttpVersion::Http1: return std::string_view("\x08http/1.1", 9);
    case models::HttpVersion::Auto: break;
  }
  return {};
}

// A direct https connection takes the shared TLS context of the client's configuration, so it
// neither loads the system roots (about 20 ms) nor opens the client's PKCS#12 container. Through
// a proxy libcurl keeps loading its own: its context callback would reach the proxy's TLS
// connection too, which must not present the client's identity; the callback there sets only
// the server's ALPN list.
std::expected<void, Error> apply_tls(EasySetup& setup, const HttpClient& client, const ParsedUrl& url,
                                     Exchange& exchange) {
  if (url.scheme != "https") {
    apply_pkcs12_identity(setup, client);
    return {};
  }
  if (client.uses_proxy(url)) {
    apply_pkcs12_identity(setup, client);
    exchange.alpn_ = alpn_offered(client.http_version);
    if (exchange.alpn_.empty()) return {};
    setup.set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::on_proxied_tls_context);
    setup.set(CURLOPT_SSL_CTX_DATA, &exchange);
    return {};
  }
  auto context = tls::client_context(tls::TlsClientConfig{client.validate_certificates, {}, client.opened_identity});
  if (!context) return std::unexpected(Error::tls(context.error()));
  exchange.tls_context_ = std::move(*context);
  exchange.alpn_ = alpn_offered(client.http_version);
  setup.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  setup.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  setup.set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::on_tls_context);
  setup.set(CURLOPT_SSL_CTX_DATA, &exchange);
  return {};
}

void apply_proxy(EasySetup& setup, const HttpClient& client, const ParsedUrl& url) {
  const auto proxy = client.proxy_for(url);
  if (!proxy) return;  // libcurl reads the proxy environment itself
  setup.set_text(CURLOPT_PROXY, *proxy, "the proxy URL");
  const auto* enabled = std::get_if<ProxyEnabled>(&client.proxy);
  if (!enabled || proxy->empty()) return;
  setup.set_text(CURLOPT_NOPROXY, enabled->bypass, "the proxy bypass list");
  if (enabled->auth) {
    setup.set(CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    setup.set_text(CURLOPT_PROXYUSERNAME, enabled->auth->user, "the proxy user name");
    setup.set_text(CURLOPT_PROXYPASSWORD, enabled->auth->password, "the proxy password");
  }
}

// The request's URL, parsed (the parse it came with, else its text's), when it is one this layer
// sends to, and its headers, when none could write headers or requests of its own.
std::expected<ParsedUrl, Error> checked_url(const SendableHttpRequest& request) {
  if (!is_token(request.method))
    return std::unexpected(Error::request("Invalid HTTP method: invalid HTTP method"));
  std::optional<ParsedUrl> url = request.parsed_url ? request.parsed_url : parse_url(request.url);
  if (codec::holds_nul(request.url)) {
    // Refused rather than cut short; the send pipeline has written a path's NUL as "%00" already.
    auto encoded = encode_nul_bytes(request.url);
    return std::unexpected(Error::client(
        "builder error: " + (encoded ? "invalid URL " + redacted_url(*encoded) + ": it holds a NUL byte" : encoded.error())));
  }
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    const std::string shown = request.url.empty() ? std::string() : " " + redacted_url(request.url);
    return std::unexpected(Error::client("builder error: invalid URL" + shown + ": " + url_problem(request.url)));
  }
  // A line break in a header would let the text write headers or requests of its own; the
  // WebSocket handshake refuses the same values in the same words.
  for (const auto& [name, value] : request.headers) {
    if (name.empty()) continue;
    if (!is_valid_header_name(name))
      return std::unexpected(Error::client("builder error: invalid HTTP header name " + name));
    if (auto refused = header_value_refusal(name, value)) return std::unexpected(Error::client(std::move(*refused)));
  }
  return std::move(*url);
}

// libcurl takes the URL as parsed above; only a parse without its handle goes as text.
void apply_url(EasySetup& setup, const ParsedUrl& url, const std::string& text, Exchange& exchange) {
  if (url.handle) {
    exchange.url_ = url.handle;
    setup.set(CURLOPT_CURLU, exchange.url_.get());
  } else {
    setup.set_text(CURLOPT_URL, text, "the URL");
  }
}

void apply_callbacks(EasySetup& setup, Exchange& exchange) {
  setup.set(CURLOPT_ERRORBUFFER, exchange.error_);
  setup.set(CURLOPT_HEADERFUNCTION, &Exchange::on_header_line);
  setup.set(CURLOPT_HEADERDATA, &exchange);
  setup.set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  setup.set(CURLOPT_WRITEDATA, &exchange);
  if (exchange.share_) setup.set(CURLOPT_SHARE, exchange.share_);
}

// The method and the body libcurl sends; gives whether the request has a body.
bool apply_method_and_body(EasySetup& setup, SendableHttpRequest& request, const Headers& sent,
                           Exchange& exchange) {
  // A request that declares a chunked body has one, empty if need be: without its last chunk
  // ("0\r\n\r\n", as curl sends for an empty body) the server waits for the body's end.
  const bool empty_chunked = !request.body && request.method != "HEAD" && declares_chunked(sent);
  const bool has_body = request.body.has_value() || empty_chunked;
  if (request.method == "HEAD") {
    setup.set(CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    setup.set(CURLOPT_POST, 1L);
    if (request.method != "POST") setup.set_text(CURLOPT_CUSTOMREQUEST, request.method, "the method");
    if (empty_chunked) {
      setup.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      setup.set(CURLOPT_POSTFIELDS, "");
    } else if (const auto* bytes = std::get_if<BytesBody>(&*request.body)) {
      exchange.upload_bytes_ = bytes->bytes;
      setup.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->bytes->size()));
      setup.set(CURLOPT_POSTFIELDS, bytes->bytes->data());
    } else {
      auto& stream = std::get<StreamBody>(*request.body);
      exchange.upload_stream_ = std::move(stream.reader);
      setup.set(CURLOPT_READFUNCTION, &Exchange::on_upload);
      setup.set(CURLOPT_READDATA, &exchange);
      setup.set(CURLOPT_POSTFIELDSIZE_LARGE,
                stream.content_length ? static_cast<curl_off_t>(*stream.content_length) : curl_off_t{-1});
    }
  } else if (request.method == "GET") {
    setup.set(CURLOPT_HTTPGET, 1L);
  } else {
    setup.set_text(CURLOPT_CUSTOMREQUEST, request.method, "the method");
  }
  return has_body;
}

void apply_headers(EasySetup& setup, const Headers& sent, bool has_body, Exchange& exchange) {
  for (const auto& [name, value] : sent) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    setup.append(exchange.headers_, line, "a header");
  }
  // libcurl's own additions that the request did not ask for.
  if (!has_header(sent, "expect")) setup.append(exchange.headers_, "Expect:", "a header");
  if (has_body && !has_header(sent, "content-type")) setup.append(exchange.headers_, "Content-Type:", "a header");
  setup.set(CURLOPT_HTTPHEADER, exchange.headers_);
}

bool may_be_http2(models::HttpVersion version, const ParsedUrl& url) {
  return version == models::HttpVersion::Http2 || (version == models::HttpVersion::Auto && url.scheme == "https");
}

// The head libcurl gives nghttp2 for the request: its pseudo-fields, the request's own fields
// but the host (the authority then) and those HTTP/2 has no place for, and libcurl's "accept".
Http2Head http2_head(const std::string& method, const ParsedUrl& url, const Headers& sent) {
  Http2Head head;
  std::string authority = url.host;
  const std::uint16_t usual = url.scheme == "https" ? 443 : 80;
  if (url.port && *url.port != usual) authority += ":" + std::to_string(*url.port);
  bool accept = false;
  for (const auto& [name, value] : sent) {
    if (iequals(name, "host")) authority = value;
    accept = accept || iequals(name, "accept");
  }
  head.add(":method", method, false);
  head.add(":path", url.query.empty() ? url.path : url.path + "?" + url.query, false);
  head.add(":scheme", url.scheme, false);
  head.add(":authority", authority, false);
  if (!accept) head.add("accept", "*/*", false);
  for (const auto& [name, value] : sent) {
    static constexpr std::string_view kNotSent[] = {"host", "connection", "keep-alive", "proxy-connection",
                                                    "transfer-encoding", "upgrade"};
    if (std::ranges::none_of(kNotSent, [&](std::string_view n) { return iequals(name, n); })) head.add(name, value, true);
  }
  return head;
}

// The request on the timeline as curl -v shows it (the password never); gives the headers as
// sent, grouped by name.
Headers report_request(const EventSender& events, const std::string& method, const ParsedUrl& url,
                       const Headers& sent) {
  const std::string shown_password = url.password.empty() ? "" : std::string(kRedacted);
  emit(events, models::HttpResponseEventSendUrl{method, url.scheme, url.username, shown_password,
                                                url.host, url.port_or_default(), url.path, url.query,
                                                url.fragment});
  Headers shown;
  for (auto [name, value] : grouped(sent)) {
    if (!is_visible_ascii(value)) value.clear();
    emit(events, models::HttpResponseEventHeaderUp{name, value});
    shown.emplace_back(std::move(name), std::move(value));
  }
  emit(events, models::HttpResponseEventInfo{"Sending request to server"});
  return shown;
}

// A host name (not through a proxy) is looked up by the client's resolver, and libcurl connects
// to what it answers. None: libcurl connects as the URL says.
std::shared_ptr<NameLookup> start_lookup(const HttpClient& client, const ParsedUrl& url) {
  if (text::is_ip_literal(url.host) || client.uses_proxy(url)) return nullptr;
  return client.resolver->start(url.host);
}

std::expected<void, Error> apply_answer(const HttpClient& client, NameLookup& lookup, std::uint16_t port,
                                        Exchange& exchange) {
  const std::string& host = lookup.host();
  auto addresses = client.resolver->take(lookup);
  if (!addresses) return std::unexpected(Error::client("Could not resolve host: " + host + ": " + addresses.error()));
  if (addresses->empty()) return std::unexpected(Error::client("Could not resolve host: " + host));
  EasySetup setup(exchange.easy_);
  setup.append(exchange.resolve_, resolve_entry(host, port, *addresses), "a resolved address");
  setup.set(CURLOPT_RESOLVE, exchange.resolve_);
  return setup.result();
}

// The final head as libcurl read it, into `response`, and on the timeline.
void read_head(Exchange& exchange, const std::string& request_url, const EventSender& events,
               SendableHttpResponse& response) {
  const HeadInfo info = exchange.head_info_.value_or(HeadInfo{});
  const long status = info.status, version = info.version, port = info.port;
  const char* effective_url = info.effective_url.empty() ? nullptr : info.effective_url.c_str();
  const char* ip = info.ip.c_str();
  const curl_off_t length = info.length;

  response.status = static_cast<std::uint16_t>(status);
  response.status_reason = status_reason(response.status);
  response.url = effective_url ? effective_url : request_url;
  if (ip && *ip) {
    const std::string address = ip;
    response.remote_addr = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                           std::to_string(port);
  }
  const HttpVersionSeen seen = version_seen(version);
  response.version = version_text(seen);
  if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
  const std::string status_text =
      std::to_string(status) + " " + response.status_reason.value_or("<unknown status code>");
  emit(events, ReceiveUrlEvent{seen, status_text});
  for (auto [name, value] : grouped(exchange.raw_headers_)) {
    // The redirect follows the bytes as sent, as curl does; the record keeps them as text.
    if (name == "location" && !response.location) response.location = value;
    // Any other byte is left out with its header: as text it would read as bytes never sent.
    if (!is_visible_ascii(value)) continue;
    // libcurl passes a name's bytes as they came; stored, they must be text (U+FFFD otherwise).
    codec::repair_utf8(name);
    emit(events, models::HttpResponseEventHeaderDown{name, value});
    response.headers.emplace_back(std::move(name), std::move(value));
  }
  const auto encoding =
      std::ranges::find_if(response.headers, [](const Header& h) { return h.first == "content-encoding"; });
  if (encoding != response.headers.end()) response.content_encoding = content_encoding_of(encoding->second);
}

}  // namespace

ContentEncoding content_encoding_of(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  const std::string v = first == std::string_view::npos
                            ? std::string()
                            : lower(value.substr(first, value.find_last_not_of(" \t") - first + 1));
  if (v == "gzip" || v == "x-gzip") return ContentEncoding::Gzip;
  if (v == "deflate") return ContentEncoding::Deflate;
  if (v == "br") return ContentEncoding::Brotli;
  if (v == "zstd") return ContentEncoding::Zstd;
  return ContentEncoding::Identity;
}

std::optional<std::string> status_reason(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::string(reason);
  return std::nullopt;
}

std::expected<std::unique_ptr<ByteReader>, Error> SendableHttpResponse::body_reader() {
  if (!body) return std::unexpected(Error::request("Response body has already been consumed"));
  return decoding_reader(std::move(body), content_encoding);
}

std::expected<void, Error> SendableHttpResponse::drain() {
  if (!body) return std::unexpected(Error::request("Response body has already been consumed"));
  auto reader = std::move(body);
  char buffer[8192];
  while (true) {
    auto n = reader->read(buffer);
    if (!n) return std::unexpected(Error::request("Failed to drain response body: " + n.error()));
    if (*n == 0) return {};
  }
}

namespace {

// One hop whose head is on its way; `step` gives the response once the head is in.
class PendingHop final : public PendingResponse {
 public:
  PendingHop(std::shared_ptr<Exchange> exchange, std::string request_url, EventSender events,
             SendableHttpResponse response)
      : exchange_(std::move(exchange)), request_url_(std::move(request_url)), events_(std::move(events)),
        response_(std::move(response)) {}
  ~PendingHop() override {
    if (exchange_) exchange_->abandon();
  }
  PendingHop(const PendingHop&) = delete;
  PendingHop& operator=(const PendingHop&) = delete;

  std::optional<std::expected<SendableHttpResponse, Error>> step() override {
    exchange_->fill_upload();
    auto& exchange = *exchange_;
    {
      const std::lock_guard lock(exchange.mutex_);
      if (!exchange.head_done_ && !exchange.done_ && !exchange.cancel_.is_canceled()) return std::nullopt;
      if (!exchange.head_done_ && (exchange.canceled_ || (!exchange.done_ && exchange.cancel_.is_canceled())))
        return std::unexpected(Error::canceled());
      if (!exchange.head_done_ && exchange.result_ != CURLE_OK) return std::unexpected(exchange.failure());
      exchange.head_taken_ = true;
      read_head(exchange, request_url_, events_, response_);
      response_.complete = exchange.done_ && exchange.result_ == CURLE_OK;
    }
    response_.waiter = exchange_;
    response_.body = std::make_unique<CountingReader>(std::move(exchange_), events_);
    return std::move(response_);
  }

  bool arm(std::function<void()> wake) override { return exchange_->arm(std::move(wake)); }

  std::optional<std::uint16_t> ended() const override {
    if (!exchange_) return std::nullopt;
    const std::lock_guard lock(exchange_->mutex_);
    // A streamed request body may still be read from its source.
    if (!exchange_->done_ || exchange_->upload_stream_) return std::nullopt;
    if (!exchange_->head_done_ || exchange_->result_ != CURLE_OK || !exchange_->head_info_) return 0;
    // Only a small body as it came: decoding one may take far longer than its size says.
    const bool encoded = std::ranges::any_of(exchange_->raw_headers_, [](const Header& h) {
      return iequals(h.first, "content-encoding") && !iequals(trim(h.second, " \t"), "identity");
    });
    if (encoded || exchange_->pending_.size() - exchange_->pending_pos_ > kLightBody) return std::nullopt;
    return static_cast<std::uint16_t>(exchange_->head_info_->status);
  }

 private:
  std::shared_ptr<Exchange> exchange_;
  std::string request_url_;
  EventSender events_;
  SendableHttpResponse response_;
};

// What a hop starts with once its host's addresses are known.
struct HopStart {
  std::shared_ptr<Exchange> exchange;
  std::string request_url;
  // When the timeout runs out: counted from when the send was asked (redirects included) when
  // the caller says when, else from the hop's start; the lookup of its host counts in either.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  EventSender events;
  SendableHttpResponse response;

  std::unique_ptr<PendingHop> start() {
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(exchange->easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    exchange->start();
    return std::make_unique<PendingHop>(std::move(exchange), std::move(request_url), std::move(events),
                                        std::move(response));
  }
};

// A hop whose host the system resolver is looking up, on a thread of the resolver's: the send
// waits on no thread, and wakes for the answer or for its cancel. The exchange starts in the
// step that finds the answer.
class PendingLookup final : public PendingResponse {
 public:
  PendingLookup(std::shared_ptr<const HttpClient> client, std::shared_ptr<NameLookup> lookup, std::uint16_t port,
                HopStart hop)
      : client_(std::move(client)), lookup_(std::move(lookup)), port_(port), hop_(std::move(hop)) {}

  std::optional<std::expected<SendableHttpResponse, Error>> step() override {
    if (started_) return started_->step();
    if (cancel().is_canceled()) return std::unexpected(Error::canceled());
    if (!lookup_->ready()) {
      if (!hop_.deadline || std::chrono::steady_clock::now() < *hop_.deadline) return std::nullopt;
      return std::unexpected(Error::timeout(*hop_.exchange->timeout_));
    }
    watch_ = {};
    alarm_ = {};
    if (auto applied = apply_answer(*client_, *lookup_, port_, *hop_.exchange); !applied) return std::unexpected(applied.error());
    started_ = hop_.start();
    return started_->step();
  }

  bool arm(std::function<void()> wake) override {
    if (started_) return started_->arm(std::move(wake));
    // Whichever comes first, the answer or the cancel, wakes the owner; the other finds it used.
    auto once = std::make_shared<OnceWake>(std::move(wake));
    if (!lookup_->arm([once] { once->call(); })) return false;
    watch_ = cancel().watch([once] { once->call(); });
    if (hop_.deadline) alarm_ = Alarms::shared().at(*hop_.deadline, [once] { once->call(); });
    if (cancel().is_canceled() || (hop_.deadline && std::chrono::steady_clock::now() >= *hop_.deadline)) {
      once->used.store(true);
      return false;
    }
    return true;
  }

  std::optional<std::uint16_t> ended() const override { return started_ ? started_->ended() : std::nullopt; }

 private:
  // The exchange's own, while the hop has not started (the hop then holds the exchange).
  const CancelSignal& cancel() const { return hop_.exchange->cancel_; }

  struct OnceWake {
    explicit OnceWake(std::function<void()> w) : wake(std::move(w)) {}
    void call() {
      if (!used.exchange(true)) wake();
    }
    std::atomic<bool> used{false};
    const std::function<void()> wake;
  };

  std::shared_ptr<const HttpClient> client_;
  std::shared_ptr<NameLookup> lookup_;
  std::uint16_t port_;
  CancelSignal::Watch watch_;
  std::shared_ptr<void> alarm_;  // the wake at the timeout
  HopStart hop_;
  std::unique_ptr<PendingHop> started_;
};

class Settled final : public PendingResponse {
 public:
  explicit Settled(std::expected<SendableHttpResponse, Error> outcome) : outcome_(std::move(outcome)) {}
  std::optional<std::expected<SendableHttpResponse, Error>> step() override { return std::move(outcome_); }
  bool arm(std::function<void()>) override { return false; }
  std::optional<std::uint16_t> ended() const override { return outcome_ ? outcome_->status : 0; }

 private:
  std::expected<SendableHttpResponse, Error> outcome_;
};

}  // namespace

std::unique_ptr<PendingResponse> settled(std::expected<SendableHttpResponse, Error> outcome) {
  return std::make_unique<Settled>(std::move(outcome));
}

std::expected<SendableHttpResponse, Error> wait_for(PendingResponse& pending) {
  struct Woken {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
  };
  while (true) {
    if (auto outcome = pending.step()) return std::move(*outcome);
    auto woken = std::make_shared<Woken>();
    const bool armed = pending.arm([woken] {
      {
        const std::lock_guard lock(woken->mutex);
        woken->woken = true;
      }
      woken->changed.notify_all();
    });
    if (!armed) continue;
    std::unique_lock lock(woken->mutex);
    woken->changed.wait(lock, [&] { return woken->woken; });
  }
}

std::unique_ptr<PendingResponse> HttpSender::start(SendableHttpRequest request, const EventSender& events,
                                                   const CancelSignal& cancel) {
  return settled(send(std::move(request), events, cancel));
}

std::expected<SendableHttpResponse, Error> ClientSender::send(SendableHttpRequest request,
                                                              const EventSender& events,
                                                              const CancelSignal& cancel) {
  return wait_for(*start(std::move(request), events, cancel));
}

std::unique_ptr<PendingResponse> ClientSender::start(SendableHttpRequest request, const EventSender& events,
                                                     const CancelSignal& cancel) {
  const auto asked = std::chrono::steady_clock::now();
  if (auto initialized = ensure_curl_initialized(); !initialized) return settled(std::unexpected(initialized.error()));
  auto checked = checked_url(request);
  if (!checked) return settled(std::unexpected(checked.error()));
  const ParsedUrl& url = *checked;

  auto exchange = std::make_shared<Exchange>(cancel);
  if (!exchange->easy_) return settled(std::unexpected(Error::client("could not create a transfer")));
  EasySetup setup(exchange->easy_);
  apply_client(setup, *client_);
  apply_proxy(setup, *client_, url);
  if (auto tls_ready = apply_tls(setup, *client_, url, *exchange); !tls_ready)
    return settled(std::unexpected(tls_ready.error()));
  apply_http2_only(setup, *client_, url, *exchange);
  apply_url(setup, url, request.url, *exchange);
  apply_callbacks(setup, *exchange);
  if (request.timeout && request.timeout->count() > 0) exchange->timeout_ = request.timeout;
  Headers sent;
  for (const auto& [name, value] : request.headers)
    if (!name.empty()) sent.emplace_back(name, sent_header_value(value));
  const bool has_body = apply_method_and_body(setup, request, sent, *exchange);
  apply_headers(setup, sent, has_body, *exchange);
  if (may_be_http2(client_->http_version, url)) exchange->http2_head_ = http2_head(request.method, url, sent);
  if (auto ready = setup.result(); !ready) return settled(std::unexpected(ready.error()));

  SendableHttpResponse response;
  response.request_headers = report_request(events, request.method, url, sent);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (exchange->timeout_) deadline = request.deadline.value_or(asked + *exchange->timeout_);
  HopStart hop{std::move(exchange), request.url, deadline, events, std::move(response)};
  // Never on the transfer loop's thread, nor on this one when the resolver has threads for it:
  // a name server that takes its time holds this send only.
  auto lookup = start_lookup(*client_, url);
  if (!lookup) return hop.start();
  if (!lookup->ready()) return std::make_unique<PendingLookup>(client_, std::move(lookup), url.port_or_default(), std::move(hop));
  if (auto applied = apply_answer(*client_, *lookup, url.port_or_default(), *hop.exchange); !applied)
    return settled(std::unexpected(applied.error()));
  return hop.start();
}

}  // namespace quib::http
