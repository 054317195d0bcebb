// The pool cache and the connections made from it. The cache's lock is held for lookups and
// stores only; pools are built (compiler or reflection) with no lock held.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "client.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/digest/digest.hpp"
#include "quib/grpc/log.hpp"
#include "quib/http/url.hpp"

namespace quib::grpc {

std::string make_pool_key(std::string_view request_id, std::string_view uri,
                          const std::vector<std::filesystem::path>& proto_files) {
  std::string text = fmt::format("{}::{}::", request_id, uri);
  for (std::size_t i = 0; i < proto_files.size(); ++i) {
    if (i > 0) text += ':';
    text += proto_files[i].string();
  }
  return digest::hex_digest(text, digest::Algorithm::md5);
}

// Zero and negative settings mean no limit, expressed as the largest size_t.
std::size_t max_message_size(std::int32_t setting) {
  return setting > 0 ? static_cast<std::size_t>(setting) : std::numeric_limits<std::size_t>::max();
}

namespace {

// The user agent starts empty and is filled in from the request's metadata. build_pool and open
// both come through here, so reflection and later calls get equal settings and can share a
// channel.
ChannelSettings channel_settings(const PoolRequest& request) {
  return with_user_agent(ChannelSettings{request.validate_certificates, request.client_certificate,
                                         max_message_size(request.message_size), {}},
                         request.metadata);
}

}  // namespace

// The host is looked up beside the compiler's directory: "/app/protoc/protoc" leads to
// "/app/grpc/quib-grpc-host".
std::filesystem::path grpc_host_program(const ProtocPaths& protoc) {
  return protoc.program.parent_path().parent_path() / "grpc" / "quib-grpc-host";
}

// The host's path is taken from the member protoc_, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so protoc_ and limits_ have to stay
// declared before transport_.
GrpcHandle::GrpcHandle(ProtocPaths protoc, Limits limits)
    : protoc_(std::move(protoc)),
      limits_(limits),
      channels_(std::make_shared<ChannelCache>()),
      transport_(std::make_shared<GrpcTransport>(
          grpc_host_program(protoc_),
          TransportSettings{.idle = limits_.host_idle, .stall = limits_.host_stall, .hosts = limits_.hosts,
                            .spare = limits_.spare_host})) {}

// Connections share the transport and may outlive the handle. Their pointer stays valid, but the
// transport behind it has been stopped.
GrpcHandle::~GrpcHandle() { transport_->stop(); }

// A hit also counts as a use, which is what keeps the pool from being dropped by store_pool. The
// key is hashed before the lock is taken to keep the locked part short.
std::optional<DescriptorPool> GrpcHandle::get_pool(std::string_view request_id, std::string_view uri,
                                                   const std::vector<std::filesystem::path>& proto_files) const {
  const std::string key = make_pool_key(request_id, uri, proto_files);
  const std::lock_guard lock(mutex_);
  auto found = pools_.find(key);
  if (found == pools_.end()) return std::nullopt;
  found->second.used = ++uses_;
  return found->second.pool;
}

// The caller must hold mutex_. A stored pool gets the highest use number, so it is never the one
// dropped. With a limit of 2 and pools last used at 4 and 7, storing a third at 8 removes the one
// at 4. A limit of 0 is treated as 1, so that the pool just stored survives.
void GrpcHandle::store_pool(std::string key, DescriptorPool pool) {
  pools_.insert_or_assign(std::move(key), CachedPool{std::move(pool), ++uses_});
  if (pools_.size() <= std::max<std::size_t>(limits_.cached_pools, 1)) return;
  const auto oldest = std::ranges::min_element(pools_, {}, [](const auto& entry) { return entry.second.used; });
  pools_.erase(oldest);
}

// Removes the cache's reference only: connections already open keep the old pool as the base of
// their own. A key that is not cached is no error.
void GrpcHandle::invalidate_pool(std::string_view request_id, std::string_view uri,
                                 const std::vector<std::filesystem::path>& proto_files) {
  const std::string key = make_pool_key(request_id, uri, proto_files);
  const std::lock_guard lock(mutex_);
  pools_.erase(key);
}

// Proto files take precedence over reflection, and with them the address is not parsed here, so a
// bad one shows up only in open(). Nothing is stored; ensure_pool does that.
std::expected<DescriptorPool, Error> GrpcHandle::build_pool(const PoolRequest& request,
                                                            std::stop_token stop) const {
  if (!request.proto_files.empty()) {
    return compile_proto_files(protoc_, request.proto_files, limits_.protoc, std::move(stop));
  }
  auto uri = parse_uri(request.uri);
  if (!uri) return std::unexpected(std::move(uri.error()));
  return reflect_pool(*uri, channel_settings(request), request.metadata, limits_, *channels_, *transport_,
                      std::move(stop));
}

// Because no lock is held while building, two callers that miss the same key at once both build,
// and the later store replaces the earlier. Each still returns the pool it built itself. A failed
// build stores nothing, so the next call tries again.
std::expected<DescriptorPool, Error> GrpcHandle::ensure_pool(const PoolRequest& request, std::stop_token stop) {
  // A call follows: its host starts while the pool is found or built.
  transport_->prepare();
  if (auto cached = get_pool(request.request_id, request.uri, request.proto_files)) return std::move(*cached);
  auto built = build_pool(request, std::move(stop));
  if (!built) return std::unexpected(std::move(built.error()));
  // store_pool does not lock for itself, so the lock is taken here, after the slow part.
  const std::lock_guard lock(mutex_);
  store_pool(make_pool_key(request.request_id, request.uri, request.proto_files), *built);
  return std::move(*built);
}

// Useful for its effect on the cache: the pool is found or built and then let go, ready for a
// later connect or connect_cached.
std::expected<void, Error> GrpcHandle::reflect(const PoolRequest& request, std::stop_token stop) {
  auto pool = ensure_pool(request, std::move(stop));
  if (!pool) return std::unexpected(std::move(pool.error()));
  return {};
}

// The cached pool is dropped first so that the listing shows the server or the files as they are
// now. If the rebuild then fails, the old pool is not put back, and the next call for this key has
// to build one.
std::expected<std::vector<ServiceDefinition>, Error> GrpcHandle::services(const PoolRequest& request,
                                                                         std::stop_token stop) {
  invalidate_pool(request.request_id, request.uri, request.proto_files);
  log("quib_grpc::manager").info("Reflecting gRPC services for {} at {}", request.request_id,
                                 http::redacted_url(request.uri));
  auto pool = ensure_pool(request, std::move(stop));
  if (!pool) return std::unexpected(std::move(pool.error()));
  return services_from_pool(*pool);
}

std::vector<ServiceDefinition> GrpcHandle::services_from_pool(const DescriptorPool& pool) { return pool.services(); }

std::expected<GrpcClientConnection, Error> GrpcHandle::connect(const PoolRequest& request,
                                                               std::stop_token stop) {
  auto pool = ensure_pool(request, std::move(stop));
  if (!pool) return std::unexpected(std::move(pool.error()));
  return open(request, *pool);
}

// The outer optional and the inner result say different things: nullopt means that no pool is
// cached and connect() is needed, while an error means that a pool was there but opening failed.
// No pool is built here, which is why no stop token is taken.
std::optional<std::expected<GrpcClientConnection, Error>> GrpcHandle::connect_cached(const PoolRequest& request) {
  transport_->prepare();
  auto pool = get_pool(request.request_id, request.uri, request.proto_files);
  if (!pool) return std::nullopt;
  return open(request, *pool);
}

// Shared by connect and connect_cached once a pool is at hand. It can still fail on the address or
// on the channel. The address is parsed here even if reflection parsed it before, because a cached
// or compiled pool skips that step.
std::expected<GrpcClientConnection, Error> GrpcHandle::open(const PoolRequest& request, const DescriptorPool& pool) {
  const ChannelSettings settings = channel_settings(request);
  auto uri = parse_uri(request.uri);
  if (!uri) return std::unexpected(std::move(uri.error()));
  auto channel = channels_->channel(*uri, settings);
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto impl = std::make_shared<GrpcClientConnection::Impl>();
  impl->channel = std::move(*channel);
  impl->channels = channels_;
  impl->transport = transport_;
  impl->uri = std::move(*uri);
  impl->settings = settings;
  impl->limits = limits_;
  // The same test by which build_pool chose its source: a connection fetches missing types from
  // the server only if its pool came from there.
  impl->use_reflection = request.proto_files.empty();
  // The cached pool becomes the base of a new one, so types fetched on this connection are seen by
  // it alone.
  impl->pool = std::make_unique<DescriptorPool::Impl>(pool.shared());
  return GrpcClientConnection(std::move(impl));
}

// ---- the connection ----

GrpcClientConnection::GrpcClientConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from connection has no Impl, and its methods dereference that without a check, so it may
// only be assigned to or destroyed.
GrpcClientConnection::GrpcClientConnection(GrpcClientConnection&&) noexcept = default;
GrpcClientConnection& GrpcClientConnection::operator=(GrpcClientConnection&&) noexcept = default;
GrpcClientConnection::~GrpcClientConnection() = default;

const GrpcUri& GrpcClientConnection::uri() const { return impl_->uri; }
std::size_t GrpcClientConnection::max_message_size() const { return impl_->settings.max_message_size; }
bool GrpcClientConnection::use_reflection() const { return impl_->use_reflection; }

// Takes the read lock because a fetch on the same connection may be adding files. The service is
// looked up by its full name, the method by its short one.
std::expected<MethodInfo, Error> GrpcClientConnection::method(std::string_view service, std::string_view method) const {
  const std::shared_lock lock(impl_->pool_lock);
  const pb::ServiceDescriptor* found = impl_->pool->pool.FindServiceByName(std::string(service));
  if (found == nullptr) return std::unexpected(Error::generic("Failed to find service"));
  const pb::MethodDescriptor* descriptor = found->FindMethodByName(std::string(method));
  if (descriptor == nullptr) return std::unexpected(Error::generic("Failed to find method"));
  // The third value is the path of the call: service "pkg.Greeter" and method "Hello" give
  // "/pkg.Greeter/Hello".
  return MethodInfo{found->full_name(),
                    descriptor->name(),
                    fmt::format("/{}/{}", found->full_name(), descriptor->name()),
                    descriptor->input_type()->full_name(),
                    descriptor->output_type()->full_name(),
                    descriptor->client_streaming(),
                    descriptor->server_streaming()};
}

// To be run before encoding a text that has Any values, as the encoder only knows types already in
// the pool. With compiled proto files it succeeds without contacting the server. The false picks
// the error texts for requests.
std::expected<void, Error> GrpcClientConnection::fetch_descriptor_for_type(std::string_view json,
                                                                           const MetadataMap& metadata,
                                                                           std::stop_token stop) {
  if (!impl_->use_reflection) return {};
  return fetch_any_types(*impl_, any_type_names(json), metadata, false, std::move(stop));
}

// The read lock covers lookup, reading and serialising together, since the descriptor and the
// message both depend on the pool and its factory.
std::expected<std::string, Error> encode_request(const GrpcClientConnection::Impl& connection, std::string_view type,
                                                 std::string_view json, JsonInput input) {
  const std::shared_lock lock(connection.pool_lock);
  const pb::Descriptor* descriptor = connection.pool->message(type);
  if (descriptor == nullptr) return std::unexpected(Error::generic(fmt::format("Failed to find message {}", type)));
  auto message = read_json_message(*connection.pool, descriptor, json, input);
  if (!message) return std::unexpected(std::move(message.error()));
  return (*message)->SerializeAsString();
}

std::expected<std::string, Error> GrpcClientConnection::encode_message(std::string_view type, std::string_view json,
                                                                       JsonInput input) const {
  return encode_request(*impl_, type, json, input);
}

// Under reflection this decodes twice: once to learn which Any types the message holds, then again
// after the missing ones were fetched. With compiled files only the second pass runs. Bytes that
// do not decode fail in the first pass, before the server is asked.
std::expected<std::string, Error> GrpcClientConnection::message_to_json(std::string_view type, std::string_view bytes,
                                                                        const MetadataMap& metadata,
                                                                        std::stop_token stop) {
  // Takes no lock itself: the caller must hold pool_lock while it runs and for as long as it uses
  // the message.
  auto decode = [&]() -> std::expected<std::unique_ptr<pb::Message>, Error> {
    const pb::Descriptor* descriptor = impl_->pool->message(type);
    if (descriptor == nullptr) return std::unexpected(Error::generic(fmt::format("Failed to find message {}", type)));
    return decode_message(*impl_->pool, descriptor, bytes);
  };
  if (impl_->use_reflection) {
    // The names are copied out so that both the message and the read lock are gone before the
    // fetch. Adding files needs the lock exclusively, and a shared_mutex cannot be upgraded, so
    // keeping the read lock across the fetch would deadlock.
    std::set<std::string> names;
    {
      const std::shared_lock lock(impl_->pool_lock);
      auto first = decode();
      if (!first) return std::unexpected(std::move(first.error()));
      names = any_type_names(**first);
    }
    if (auto fetched = fetch_any_types(*impl_, {names.begin(), names.end()}, metadata, true, std::move(stop));
        !fetched) {
      return std::unexpected(std::move(fetched.error()));
    }
  }
  // Read again, so that the message sees the types just added.
  const std::shared_lock lock(impl_->pool_lock);
  auto message = decode();
  if (!message) return std::unexpected(std::move(message.error()));
  auto text = write_json_message(*impl_->pool, **message);
  if (!text) return std::unexpected(Error::generic(std::move(text.error())));
  return std::move(*text);
}

}  // namespace quib::grpc
