// The protocol-buffer side of the library, shared by its few sources that include the
// protocol-buffer headers: the pool's inside, adding files, the JSON codec and the JSON Schema.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quib/grpc/error.hpp"
#include "quib/grpc/pool.hpp"

namespace quib::grpc {

namespace pb = google::protobuf;

// A protocol-buffer pool over an optional base whose files it sees too. The cached pools have no
// base; a connection's pool is a new one over the cached pool, so that what a call adds never
// reaches the cache and the copy costs nothing.
struct DescriptorPool::Impl {
  Impl() = default;
  explicit Impl(std::shared_ptr<const Impl> base_pool)
      : base(std::move(base_pool)), pool(&base->pool) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<const Impl> base;  // declared before `pool`, which points into it
  pb::DescriptorPool pool;
  std::vector<const pb::FileDescriptor*> own_files;  // in the order they were added
  // Thread-safe; messages it makes must not outlive it.
  mutable pb::DynamicMessageFactory factory;

  // The base's files, then this pool's own.
  std::vector<const pb::FileDescriptor*> files() const;
  const pb::Descriptor* message(std::string_view full_name) const;
};

// Adds one file. A file of that name already in the pool (or its base) stays as it is: answers
// for several services repeat their shared imports. The pool's error text on refusal.
[[nodiscard]] std::expected<void, std::string> add_file(DescriptorPool::Impl& pool,
                                                        const pb::FileDescriptorProto& file);

// JSON text (a request message) to a new message of `type`; DeserializerError on failure.
[[nodiscard]] std::expected<std::unique_ptr<pb::Message>, Error> read_json_message(
    const DescriptorPool::Impl& pool, const pb::Descriptor* type, std::string_view json,
    JsonInput input);
// A message as JSON text; the writer's error text on failure.
[[nodiscard]] std::expected<std::string, std::string> write_json_message(
    const DescriptorPool::Impl& pool, const pb::Message& message);
// Encoded bytes as a new message of `type`; GrpcDecodeError when they do not decode.
[[nodiscard]] std::expected<std::unique_ptr<pb::Message>, Error> decode_message(
    const DescriptorPool::Impl& pool, const pb::Descriptor* type, std::string_view bytes);

// The Any type names (the text after the last "/" of a type URL) that a JSON text's "@type"
// members give, in walk order, repeats kept. A text that does not parse gives none (logged).
std::vector<std::string> any_type_names(std::string_view json);
// The same for the Any values a message holds (their payloads are not opened).
std::set<std::string> any_type_names(const pb::Message& message);

// The JSON Schema text of a message.
std::string json_schema_text(const pb::Descriptor* message);

}  // namespace quib::grpc
