// The shared gRPC state of the program: the cache of descriptor pools, one per request, server
// address and list of proto files (the most recently used of them, Limits::cached_pools), and
// the compiler's paths. Commands ask it to connect (a call)
// or to rebuild and list a pool (the reflection command). It holds no connections: the gRPC
// library runs in processes of its own (quib-grpc-host, beside the compiler among the
// resources), one per server address, which the handle starts on a call and ends as it goes.
//
// Thread-safe. Its lock covers the cache alone: building a pool (a reflection exchange over the
// network, a compiler run) happens outside it, so a slow server or compiler holds up nobody
// else's command. Two commands that build the same missing pool at once both build it; the
// later one's pool stays. Every operation but connect_cached may wait on the network or the
// compiler; callers run them on a pool for that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quib/grpc/compile.hpp"
#include "quib/grpc/connection.hpp"
#include "quib/grpc/error.hpp"
#include "quib/grpc/metadata.hpp"
#include "quib/grpc/pool.hpp"
#include "quib/tls/tls.hpp"

namespace quib::grpc {

// Everything that identifies one request's pool and is needed to build it or to connect.
struct PoolRequest {
  std::string request_id;
  std::string uri;  // the rendered URL with its default scheme
  std::vector<std::filesystem::path> proto_files;  // empty: the server is asked by reflection
  MetadataMap metadata;                            // sent with every reflection request; its
                                                   // user agent is the channels' (see connect)
  std::int32_t message_size = 0;                   // the request's setting; 0 or less: no limit
  bool validate_certificates = true;
  std::optional<tls::ClientCertificateConfig> client_certificate;
};

// The bounds of the network and compiler work.
struct Limits {
  std::chrono::milliseconds reflection_request{30000};  // one reflection request, answer included
  std::chrono::milliseconds protoc{60000};              // one compiler run
  // The walk over imports a server leaves out: how many answers deep it follows them, and how
  // many files it asks for by name in one reflection (each at most once).
  int import_depth = 32;
  std::size_t import_requests = 1024;
  // The pools kept, the least recently used going first: each request and address the user ever
  // called would otherwise keep its pool (a server's whole descriptor set) while the copy runs.
  std::size_t cached_pools = 64;
  // A server address's gRPC process goes once it carried no call for this long, and is killed
  // once it took nothing the copy sent it for `host_stall` (stopped, or wedged).
  std::chrono::milliseconds host_idle{60000};
  std::chrono::milliseconds host_stall{10000};
  // The gRPC processes at most, the one kept ready for a new address among them: past it,
  // addresses share one.
  std::size_t hosts = 8;
  bool spare_host = true;  // one started ahead of need, so a new address's first call waits on none
};

// The lowercase hexadecimal MD5 of request id, "::", URI, "::" and the files joined by ":".
std::string make_pool_key(std::string_view request_id, std::string_view uri,
                          const std::vector<std::filesystem::path>& proto_files);

// The message size limit of a setting: the setting when above 0, else no limit.
std::size_t max_message_size(std::int32_t setting);

class ChannelCache;
class GrpcTransport;

// <resources>/vendored/grpc/quib-grpc-host, found beside the compiler.
std::filesystem::path grpc_host_program(const ProtocPaths& protoc);

class GrpcHandle {
 public:
  explicit GrpcHandle(ProtocPaths protoc, Limits limits = {});
  // Ends the gRPC processes: the calls still open fail.
  ~GrpcHandle();
  GrpcHandle(const GrpcHandle&) = delete;
  GrpcHandle& operator=(const GrpcHandle&) = delete;

  const ProtocPaths& protoc() const { return protoc_; }
  const Limits& limits() const { return limits_; }

  std::optional<DescriptorPool> get_pool(std::string_view request_id, std::string_view uri,
                                         const std::vector<std::filesystem::path>& proto_files) const;
  void invalidate_pool(std::string_view request_id, std::string_view uri,
                       const std::vector<std::filesystem::path>& proto_files);

  // Builds the request's pool when none is cached: by compiling its proto files, or by server
  // reflection when it has none. A failure leaves the cache as it was. A stop requested on
  // `stop` (here and below) ends the building where it waits, on the server or the compiler:
  // GenericError "Cancelled".
  [[nodiscard]] std::expected<void, Error> reflect(const PoolRequest& request, std::stop_token stop = {});
  // Drops the cached pool, builds it again and lists its services.
  [[nodiscard]] std::expected<std::vector<ServiceDefinition>, Error> services(
      const PoolRequest& request, std::stop_token stop = {});
  static std::vector<ServiceDefinition> services_from_pool(const DescriptorPool& pool);

  // The connection of one call: the cached pool (built first when missing) and a channel that
  // connects lazily, so an unreachable server shows up at the first call.
  [[nodiscard]] std::expected<GrpcClientConnection, Error> connect(const PoolRequest& request,
                                                                   std::stop_token stop = {});
  // connect() without building: none when the request's pool is not cached, so that a caller
  // which must not wait on the network or the compiler can take that to a thread that may.
  [[nodiscard]] std::optional<std::expected<GrpcClientConnection, Error>> connect_cached(
      const PoolRequest& request);

 private:
  [[nodiscard]] std::expected<GrpcClientConnection, Error> open(const PoolRequest& request,
                                                                const DescriptorPool& pool);
  // The cached pool, or a new one built and stored.
  [[nodiscard]] std::expected<DescriptorPool, Error> ensure_pool(const PoolRequest& request,
                                                                 std::stop_token stop);
  [[nodiscard]] std::expected<DescriptorPool, Error> build_pool(const PoolRequest& request,
                                                                std::stop_token stop) const;

  ProtocPaths protoc_;
  Limits limits_;
  std::shared_ptr<ChannelCache> channels_;
  std::shared_ptr<GrpcTransport> transport_;
  struct CachedPool {
    DescriptorPool pool;
    std::uint64_t used = 0;  // when it was last looked up or stored, in lookups
  };
  // Under the lock.
  void store_pool(std::string key, DescriptorPool pool);

  mutable std::mutex mutex_;
  mutable std::map<std::string, CachedPool, std::less<>> pools_;
  mutable std::uint64_t uses_ = 0;
};

}  // namespace quib::grpc
