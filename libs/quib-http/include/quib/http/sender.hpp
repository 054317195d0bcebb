// One network exchange: a request on the wire through a built client, its steps reported as
// events, and the response with its body left to be read once (decoded) or drained.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quib/http/body.hpp"
#include "quib/http/client.hpp"
#include "quib/http/error.hpp"
#include "quib/http/event.hpp"
#include "quib/http/types.hpp"

namespace quib::http {

enum class ContentEncoding : std::uint8_t { Gzip, Deflate, Brotli, Zstd, Identity };

// From a Content-Encoding value: trimmed and lower-cased; unknown values are Identity.
ContentEncoding content_encoding_of(std::string_view value);

// The standard reason phrase of a status code, none when it has none.
std::optional<std::string> status_reason(std::uint16_t status);

// What a body read gives, as its error, to a reader that asked not to wait: nothing has arrived
// yet. Decoders pass it on with their state kept, so the same read may be made again.
inline constexpr std::string_view kWouldBlock = "the response body has nothing more yet";
inline bool would_block(std::string_view error) { return error == kWouldBlock; }

// The network side of a response body still arriving, for a reader that must not wait on it (a
// shared pool thread): after `read_without_waiting` the body's reads give kWouldBlock instead of
// waiting, and `arm` says when to read again.
class BodyWaiter {
 public:
  virtual ~BodyWaiter() = default;
  virtual void read_without_waiting() = 0;
  // False when a read may go on now; else keeps `wake` and calls it once, from the transfer
  // loop's thread or the one that added the transfer (so it must not block), when one may.
  [[nodiscard]] virtual bool arm(std::function<void()> wake) = 0;
};

struct SendableHttpResponse {
  std::uint16_t status = 0;
  std::optional<std::string> status_reason;
  std::string url;
  std::optional<std::string> remote_addr;
  std::string version;  // "HTTP/1.1", "HTTP/2", ...
  Headers headers;          // lower-case names; values as UTF-8 text (invalid bytes replaced)
  std::optional<std::string> location;  // the first Location value, bytes as received
  Headers request_headers;  // lower-case names as handed to the client
  std::optional<std::uint64_t> content_length;
  ContentEncoding content_encoding = ContentEncoding::Identity;
  // The raw body as received; taken by the first `body_reader` or `drain`.
  std::unique_ptr<ByteReader> body;
  // The whole body had arrived with the head (at most the layer's receive buffer, held in
  // memory): reading it waits for nothing.
  bool complete = false;
  // None: reading the body never waits on the network.
  std::shared_ptr<BodyWaiter> waiter;

  // The decoded body (gzip, deflate with or without its zlib wrapper, brotli, zstd).
  [[nodiscard]] std::expected<std::unique_ptr<ByteReader>, Error> body_reader();
  // Reads the raw body to its end and discards it.
  [[nodiscard]] std::expected<void, Error> drain();
};

// Wraps a raw body in the decoder for `encoding`; decoding errors are read errors.
std::unique_ptr<ByteReader> decoding_reader(std::unique_ptr<ByteReader> raw,
                                            ContentEncoding encoding);

// A response on its way, for a caller that must not wait on the network: `step` goes as far as it
// can without waiting and gives the outcome once there is one; after a step that gives none,
// `arm` says when to step again.
class PendingResponse {
 public:
  virtual ~PendingResponse() = default;
  [[nodiscard]] virtual std::optional<std::expected<SendableHttpResponse, Error>> step() = 0;
  // False when a step may go on at once; else keeps `wake` and calls it once, from the transfer
  // loop's thread or the one that added the transfer (so it must not block), when one may.
  [[nodiscard]] virtual bool arm(std::function<void()> wake) = 0;
  // The final status once the exchange is over and `step` gives its outcome from memory (0 for a
  // failure): no other hop is started and nothing is read from a file. None while it runs, and
  // whenever a step may do more than that.
  [[nodiscard]] virtual std::optional<std::uint16_t> ended() const { return std::nullopt; }
};

// An outcome already there.
std::unique_ptr<PendingResponse> settled(std::expected<SendableHttpResponse, Error> outcome);
// Steps `pending` to its outcome, waiting on this thread between steps.
[[nodiscard]] std::expected<SendableHttpResponse, Error> wait_for(PendingResponse& pending);

// The seam through which the transaction sends each hop; tests put a fake here.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // Starts the hop without waiting on the network; by default it is sent whole with `send`.
  [[nodiscard]] virtual std::unique_ptr<PendingResponse> start(SendableHttpRequest request,
                                                               const EventSender& events,
                                                               const CancelSignal& cancel);
  // Blocks until the response head arrives, the exchange fails or `cancel` fires (then
  // RequestCanceledError). The returned body also stops with an error once `cancel` fires.
  [[nodiscard]] virtual std::expected<SendableHttpResponse, Error> send(SendableHttpRequest request,
                                                                        const EventSender& events,
                                                                        const CancelSignal& cancel) = 0;
};

class ClientSender final : public HttpSender {
 public:
  explicit ClientSender(std::shared_ptr<const HttpClient> client) : client_(std::move(client)) {}
  [[nodiscard]] std::expected<SendableHttpResponse, Error> send(SendableHttpRequest request,
                                                                const EventSender& events,
                                                                const CancelSignal& cancel) override;
  [[nodiscard]] std::unique_ptr<PendingResponse> start(SendableHttpRequest request, const EventSender& events,
                                                       const CancelSignal& cancel) override;

 private:
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace quib::http
