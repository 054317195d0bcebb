// A descriptor pool: the protocol-buffer files that describe one server's API as one request
// sees it, with the services listed from it, the JSON Schema of a message, and the JSON forms
// of its messages. The protocol-buffer library stays behind `Impl`.
//
// A pool is immutable and shared: copies are cheap and safe to use from any thread. A call that
// must add files (types met while it runs) extends a copy of its own (see connection.hpp), never
// the pool the handle keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/schema.hpp"
#include "quib/grpc/error.hpp"

namespace quib::grpc {

struct MethodDefinition {
  std::string name;    // the short name
  std::string schema;  // JSON Schema text of the input message
  bool client_streaming = false;
  bool server_streaming = false;
};

struct ServiceDefinition {
  std::string name;  // fully qualified, as the pool names it
  std::vector<MethodDefinition> methods;
};

// JSON forms: {"name", "methods": [{"name", "schema", "clientStreaming", "serverStreaming"}]}.
const codec::RecordSchema<MethodDefinition>& record_schema(const MethodDefinition*);
const codec::RecordSchema<ServiceDefinition>& record_schema(const ServiceDefinition*);

// How much of a text one request message is.
enum class JsonInput : std::uint8_t {
  Whole,       // a unary or server-streaming request: only white space may follow the value
  FirstValue,  // a message of a client stream: what follows the first value is not looked at
};

class DescriptorPool {
 public:
  struct Impl;

  // An empty pool.
  DescriptorPool();
  explicit DescriptorPool(std::shared_ptr<const Impl> impl);

  // One entry per service, in the order the files were added and, within a file, in declaration
  // order; each method with the JSON Schema of its input message.
  std::vector<ServiceDefinition> services() const;
  // The names of the pool's files in the order they were added.
  std::vector<std::string> file_names() const;
  bool has_message(std::string_view full_name) const;

  // The JSON Schema text of a message ("pkg.Name"); GenericError "Failed to find message {}".
  [[nodiscard]] std::expected<std::string, Error> json_schema(std::string_view message) const;
  // A request message's JSON text as the protocol-buffer encoding of `message`; the reader's
  // failure is DeserializerError. An Any needs its payload's type in the pool.
  [[nodiscard]] std::expected<std::string, Error> json_to_binary(std::string_view message,
                                                                 std::string_view json,
                                                                 JsonInput input) const;
  // An encoded `message` as JSON text (64-bit integers as numbers, defaults written, two-space
  // indentation); GrpcDecodeError when the bytes do not decode, GenericError when the message
  // cannot be written as JSON (an Any whose type the pool lacks).
  [[nodiscard]] std::expected<std::string, Error> binary_to_json(std::string_view message,
                                                                 std::string_view bytes) const;

  const Impl& impl() const { return *impl_; }
  const std::shared_ptr<const Impl>& shared() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quib::grpc
