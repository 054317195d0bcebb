// Descriptor pools: files added one by one (reflection) or as a compiled set, the service
// listing with each method's input schema, and the pool's JSON conversions.
#include "descriptors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protoc_run.hpp"
#include "quib/codec/codec.hpp"
#include "quib/grpc/compile.hpp"

namespace quib::grpc {
namespace {

// The pool's reasons for refusing a file, one line each.
class CollectErrors final : public pb::DescriptorPool::ErrorCollector {
 public:
  // The pool calls this for each problem it finds while building a file, so one refusal can bring
  // several. They are joined with "; " into a single line, as in "a.proto: pkg.M: first; a.proto:
  // pkg.N: second".
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}: {}", filename, element_name, message);
  }
  // Stays empty until the first problem; add_file reads it once the build has failed.
  std::string text;
};

// Turns the null of a failed lookup into an error that names the type, so the public conversions
// share one wording. The descriptor belongs to the pool and is valid only as long as the pool is.
std::expected<const pb::Descriptor*, Error> find_message(const DescriptorPool::Impl& pool,
                                                         std::string_view name) {
  const pb::Descriptor* type = pool.message(name);
  if (type == nullptr) return std::unexpected(Error::generic(fmt::format("Failed to find message {}", name)));
  return type;
}

}  // namespace

// Recurses through the base, so a chain of pools lists its deepest files first and each pool's own
// files after them. services() and file_names() take their order from this.
std::vector<const pb::FileDescriptor*> DescriptorPool::Impl::files() const {
  std::vector<const pb::FileDescriptor*> out;
  if (base) out = base->files();
  out.insert(out.end(), own_files.begin(), own_files.end());
  return out;
}

// A pool made over a base was constructed with the base's pool beneath it, so this one lookup
// covers both. Null when neither knows the name.
const pb::Descriptor* DescriptorPool::Impl::message(std::string_view full_name) const {
  return pool.FindMessageTypeByName(std::string(full_name));
}

namespace {

// Weak fields are protobuf's internal feature that its dynamic messages do not take: reading or
// writing one aborts the process, so a file that marks one (a proto file or a server's
// reflection may) is refused.
bool is_weak(const pb::FieldDescriptorProto& field) { return field.options().weak(); }

// Looks at the message's fields, at the extensions declared inside it, and then at nested types to
// any depth, so one weak field deep down is enough to refuse the whole file.
bool has_weak_field(const pb::DescriptorProto& message) {
  return std::ranges::any_of(message.field(), is_weak) || std::ranges::any_of(message.extension(), is_weak) ||
         std::ranges::any_of(message.nested_type(), has_weak_field);
}

}  // namespace

// The file's imports must already be in the pool or its base, since protobuf refuses a file whose
// dependencies it cannot find; callers therefore add imports first. A refused file leaves
// own_files unchanged.
std::expected<void, std::string> add_file(DescriptorPool::Impl& pool, const pb::FileDescriptorProto& file) {
  if (pool.pool.FindFileByName(file.name()) != nullptr) return {};
  // Extensions declared at the top level of the file belong to no message, so has_weak_field does
  // not reach them and they are tested separately. This has to come before the build, after which
  // the descriptor could be used for dynamic messages.
  if (std::ranges::any_of(file.message_type(), has_weak_field) || std::ranges::any_of(file.extension(), is_weak)) {
    return std::unexpected(file.name() + ": weak fields are not supported");
  }
  CollectErrors errors;
  const pb::FileDescriptor* built = pool.pool.BuildFileCollectingErrors(file, &errors);
  // A refusal without any collected problem still gives a reason, so no caller has to show an
  // empty error.
  if (built == nullptr) return std::unexpected(errors.text.empty() ? "refused" : errors.text);
  pool.own_files.push_back(built);
  return {};
}

// The message is created from the pool's own factory. The caller owns it, but has to destroy it
// before the pool, because its layout lives in that factory.
std::expected<std::unique_ptr<pb::Message>, Error> decode_message(const DescriptorPool::Impl& pool,
                                                                 const pb::Descriptor* type,
                                                                 std::string_view bytes) {
  std::unique_ptr<pb::Message> message(pool.factory.GetPrototype(type)->New());
  // Parsing also fails when the bytes are well formed but a proto2 required field is missing.
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(Error::decode(fmt::format("failed to decode a {} message", type->full_name())));
  }
  return message;
}

// A default pool holds an empty Impl rather than null, so services() returns an empty list and a
// lookup reports a missing type without a null check.
DescriptorPool::DescriptorPool() : impl_(std::make_shared<const Impl>()) {}
DescriptorPool::DescriptorPool(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// Files come base first, services and methods in the order they are declared. The schema of each
// method's input is generated anew on each call, so the cost grows with the number of methods.
std::vector<ServiceDefinition> DescriptorPool::services() const {
  std::vector<ServiceDefinition> out;
  for (const pb::FileDescriptor* file : impl_->files()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      ServiceDefinition definition{service->full_name(), {}};
      for (int m = 0; m < service->method_count(); ++m) {
        const pb::MethodDescriptor* method = service->method(m);
        definition.methods.push_back({method->name(), json_schema_text(method->input_type()),
                                      method->client_streaming(), method->server_streaming()});
      }
      out.push_back(std::move(definition));
    }
  }
  return out;
}

std::vector<std::string> DescriptorPool::file_names() const {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* file : impl_->files()) out.push_back(file->name());
  return out;
}

bool DescriptorPool::has_message(std::string_view full_name) const {
  return impl_->message(full_name) != nullptr;
}

std::expected<std::string, Error> DescriptorPool::json_schema(std::string_view message) const {
  auto type = find_message(*impl_, message);
  if (!type) return std::unexpected(std::move(type.error()));
  return json_schema_text(*type);
}

// Goes through a dynamic message: the JSON is read into one by the type's descriptor, and that
// message is then serialised. An unknown type fails before the JSON is looked at.
std::expected<std::string, Error> DescriptorPool::json_to_binary(std::string_view message, std::string_view json,
                                                                 JsonInput input) const {
  auto type = find_message(*impl_, message);
  if (!type) return std::unexpected(std::move(type.error()));
  auto read = read_json_message(*impl_, *type, json, input);
  if (!read) return std::unexpected(std::move(read.error()));
  return (*read)->SerializeAsString();
}

std::expected<std::string, Error> DescriptorPool::binary_to_json(std::string_view message,
                                                                 std::string_view bytes) const {
  auto type = find_message(*impl_, message);
  if (!type) return std::unexpected(std::move(type.error()));
  auto decoded = decode_message(*impl_, *type, bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto text = write_json_message(*impl_, **decoded);
  // The writer returns plain text, which becomes a GenericError here; decoding failures above keep
  // their own kind.
  if (!text) return std::unexpected(Error::generic(std::move(text.error())));
  return std::move(*text);
}

// Files are added in the order of the compiler's set, so an import has to precede the files that
// use it. The first refused file ends the whole build with a DescriptorError, and the pool filled
// so far is dropped.
std::expected<DescriptorPool, Error> compile_proto_files(const ProtocPaths& paths,
                                                         const std::vector<std::filesystem::path>& inputs,
                                                         std::chrono::milliseconds limit, std::stop_token stop) {
  auto bytes = run_protoc(paths, inputs, limit, std::move(stop));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(*bytes)) {
    return std::unexpected(Error::decode("failed to decode the compiler's FileDescriptorSet"));
  }
  auto impl = std::make_shared<DescriptorPool::Impl>();
  for (const pb::FileDescriptorProto& file : set.file()) {
    if (auto added = add_file(*impl, file); !added) return std::unexpected(Error::descriptor(std::move(added.error())));
  }
  // The Impl becomes const here: from now on it is shared and only read, and later additions go to
  // a pool built over it.
  return DescriptorPool(std::move(impl));
}

using codec::field;

// The pointer argument is unnamed and never read; its type alone selects the overload. Both tables
// are static, so they are built on the first call and the returned reference stays valid. The
// quoted names, not the C++ ones, are the field names of the record.
const codec::RecordSchema<MethodDefinition>& record_schema(const MethodDefinition*) {
  using Self = MethodDefinition;
  static const codec::Field<Self> fields[] = {
      field<&Self::name>("name"), field<&Self::schema>("schema"),
      field<&Self::client_streaming>("clientStreaming"), field<&Self::server_streaming>("serverStreaming")};
  static const codec::RecordSchema schema{"MethodDefinition", fields};
  return schema;
}

const codec::RecordSchema<ServiceDefinition>& record_schema(const ServiceDefinition*) {
  using Self = ServiceDefinition;
  static const codec::Field<Self> fields[] = {field<&Self::name>("name"), field<&Self::methods>("methods")};
  static const codec::RecordSchema schema{"ServiceDefinition", fields};
  return schema;
}

}  // namespace quib::grpc
