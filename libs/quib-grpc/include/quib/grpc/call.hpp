// What the calls of a connection take and give (connection.hpp has the four call operations):
// the client stream of a client-streaming or bidirectional call, the single response of a unary
// or client-streaming call and the response stream of the two others. Messages travel encoded;
// GrpcClientConnection converts them from and to JSON text.
//
// The calls run on the caller's Asio runtime and never block a thread on the network. A call
// ends when the server ends it, or is cancelled when the operation or stream that drives it is
// dropped.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quib/grpc/error.hpp"
#include "quib/grpc/metadata.hpp"

namespace quib::grpc {

// Runs work that may block its thread (a reflection exchange for the Any types of a text) where
// blocking is allowed, and resumes the caller once it has run. The work stops where it waits once
// its token is stopped, which the runner requests when the caller is cancelled meanwhile.
using BlockingRunner = std::function<boost::asio::awaitable<void>(std::function<void(std::stop_token)> work)>;

// A text of a client stream once its fate is known: sent, once the library took its message for
// the wire (`text` is the text), or not (`text` says why: the JSON reader's error, or the call's
// end before it went).
struct ClientMessageOutcome {
  bool sent = false;
  std::string text;
  bool ended = false;  // not sent: the call ended (or its write failed) first
  bool operator==(const ClientMessageOutcome&) const = default;
};

// The texts a client-streaming or bidirectional call sends, one at a time as the call is ready
// for the next.
struct ClientStream {
  // The next text; none once no more will come, which half-closes the call.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> next;
  // Told of each text in the order they were taken, each once its fate is known (a sent text
  // once its write is done), and awaited; the next texts are taken meanwhile, a few ahead.
  std::function<boost::asio::awaitable<void>(ClientMessageOutcome)> on_message;
  // When given, awaited after the last text was told of, before the half-close.
  std::function<boost::asio::awaitable<void>()> before_half_close = {};
};

// The one response of a unary or client-streaming call, read to its trailers.
struct UnaryResponse {
  MetadataEntries metadata;  // the response headers, then the trailers
  std::string message;       // encoded, of the method's output type
};

class CallCore;

// The responses of a server-streaming or bidirectional call, after its response headers.
// Dropping it cancels a call that has not ended. Used by one task at a time.
class ResponseStream {
 public:
  ResponseStream() = default;  // no call: it ends at once
  ResponseStream(std::shared_ptr<CallCore> core, MetadataEntries headers);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  const MetadataEntries& headers() const { return headers_; }
  // The next message, encoded; none once the server ended the stream with status OK; the status
  // (its metadata the trailers) when it ended with another.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, GrpcStatus>> next();
  // Once next() gave none: the trailers.
  MetadataEntries trailers() const;
  // The bytes of the messages read ahead of next() and held here (its read-ahead's measure).
  std::size_t held_ahead() const;
  // Once the client stream's owner has been told of every write the library took by now
  // (ClientStream::on_message): the headers or a message read since came after those writes.
  [[nodiscard]] boost::asio::awaitable<void> until_writes_told();

 private:
  std::shared_ptr<CallCore> core_;
  MetadataEntries headers_;
};

}  // namespace quib::grpc
