// The live connection of one call: a channel to the server, the server's address and a pool of
// its own, a copy of the cached one that the call may extend with types it meets (Any payloads,
// fetched by reflection when the pool came from reflection), and the four kinds of call made on
// it. Dropping it closes the channel once no call uses it.
//
// Thread-safe: the pool sits behind a read-write lock, held for reading by lookups and
// conversions and for writing only while fetched files are added; no lock is held while a
// reflection request waits on the network. The calls are coroutines on the caller's runtime; the
// connection must outlive the operation (a stream does not need it).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/grpc/call.hpp"
#include "quib/grpc/error.hpp"
#include "quib/grpc/metadata.hpp"
#include "quib/grpc/pool.hpp"
#include "quib/grpc/uri.hpp"

namespace quib::grpc {

// A method found in a connection's pool.
struct MethodInfo {
  std::string service;  // full name
  std::string name;     // short name
  std::string path;     // "/pkg.Service/Method"
  std::string input_type;
  std::string output_type;
  bool client_streaming = false;
  bool server_streaming = false;
};

class GrpcClientConnection {
 public:
  struct Impl;
  explicit GrpcClientConnection(std::shared_ptr<Impl> impl);
  GrpcClientConnection(GrpcClientConnection&&) noexcept;
  GrpcClientConnection& operator=(GrpcClientConnection&&) noexcept;
  ~GrpcClientConnection();

  const GrpcUri& uri() const;
  std::size_t max_message_size() const;
  // True when the pool came from server reflection, so missing types may be asked for.
  bool use_reflection() const;

  // GenericError "Failed to find service" / "Failed to find method".
  [[nodiscard]] std::expected<MethodInfo, Error> method(std::string_view service,
                                                        std::string_view method) const;

  // Fetches, by reflection, the types that the "@type" members of a request text name and the
  // pool lacks. A text that does not parse names none. Does nothing without reflection. A stop
  // ends the exchange under way ("Cancelled").
  [[nodiscard]] std::expected<void, Error> fetch_descriptor_for_type(std::string_view json,
                                                                     const MetadataMap& metadata,
                                                                     std::stop_token stop = {});
  // A request text as the encoding of `type` (DescriptorPool::json_to_binary over this pool).
  [[nodiscard]] std::expected<std::string, Error> encode_message(std::string_view type,
                                                                 std::string_view json,
                                                                 JsonInput input) const;
  // A received message as JSON text; with reflection, the Any types it holds are fetched first
  // and the message is read again against the grown pool. That fetch waits on the server: a
  // stop ends it at once, and the message then fails "Cancelled".
  [[nodiscard]] std::expected<std::string, Error> message_to_json(std::string_view type,
                                                                  std::string_view bytes,
                                                                  const MetadataMap& metadata,
                                                                  std::stop_token stop = {});

  // The calls. Each looks the method up by the service's full name and the method's short name
  // ("Failed to find service" / "Failed to find method"), reads the request text as a message of
  // its input type (DeserializerError) and checks the metadata (GrpcInvalidMetadataKeyError,
  // GrpcInvalidMetadataValueError) before anything is sent. Response messages come encoded:
  // message_to_json turns them into text. A call has no deadline of its own.
  //
  // Unary: the Any types the text names are fetched first when the pool came from reflection (on
  // `blocking`); only white space may follow the message. A failed call is GrpcStatusError,
  // "Missing response message." (INTERNAL) when the server sent none.
  [[nodiscard]] boost::asio::awaitable<std::expected<UnaryResponse, Error>> unary(
      std::string service, std::string method, std::string message, MetadataMap metadata,
      BlockingRunner blocking);
  // The stream once its response headers came; GrpcStatusError when the call failed before.
  [[nodiscard]] boost::asio::awaitable<std::expected<ResponseStream, Error>> server_streaming(
      std::string service, std::string method, std::string message, MetadataMap metadata);
  // The client stream's texts are sent by a task of their own as the call is ready for them:
  // with reflection their Any types are fetched first (a failure is a warning), a text is read up
  // to its first value, and one that does not read is refused and the next one follows. A failed
  // call is GrpcStreamError with the server's status.
  [[nodiscard]] boost::asio::awaitable<std::expected<UnaryResponse, Error>> client_streaming(
      std::string service, std::string method, ClientStream messages, MetadataMap metadata,
      BlockingRunner blocking);
  // Bidirectional: the client stream as above, sent while the responses are read; the stream
  // once the response headers came, GrpcStatusError when the call failed before.
  [[nodiscard]] boost::asio::awaitable<std::expected<ResponseStream, Error>> streaming(
      std::string service, std::string method, ClientStream messages, MetadataMap metadata,
      BlockingRunner blocking);

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quib::grpc
