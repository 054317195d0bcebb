// The network side of the library, shared by its sources: channels (what a host makes one of),
// the server reflection client and the walk that turns its answers into pool files, and the
// inside of a connection. The gRPC library itself runs in quib-grpc-host (transport.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "descriptors.hpp"
#include "transport.hpp"
#include "quib/grpc/connection.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/grpc/uri.hpp"
#include "quib/tls/tls.hpp"

namespace quib::grpc {

// What every channel of one request is made with.
struct ChannelSettings {
  bool validate_certificates = true;
  std::optional<tls::ClientCertificateConfig> client_certificate;
  std::size_t max_message_size = 0;  // in both directions
  // The request's "user-agent" metadata, none when empty. gRPC replaces a user-agent sent as
  // metadata with its own, so it travels as the channel's primary user agent, ahead of gRPC's.
  std::string user_agent;
};

// The value of the "user-agent" entry of outgoing metadata; empty without one.
std::string user_agent_of(const MetadataEntries& entries);
// `settings` with the user agent that `metadata` carries (none when the metadata is refused:
// whatever is sent with it fails on that first).
ChannelSettings with_user_agent(ChannelSettings settings, const MetadataMap& metadata);
// Outgoing metadata as a call sends it: all but the user agent, which is the channel's.
MetadataEntries call_metadata(const MetadataEntries& entries);

// Channels that connect lazily: plain TCP with HTTP/2 prior knowledge for http, TLS (ALPN h2)
// for https; TlsError when the client certificate cannot be loaded. A channel is made in the
// host of its address and kept there for the calls that follow: calls to one server with the
// same settings (TLS, client identity, message size, user agent) share a channel, and so its
// connection and TLS handshake, instead of opening one each. The host replaces a kept channel
// that could not connect, so a server started again is reached at once rather than after the
// channel's reconnect back-off; one left unused closes its connection after a minute. Here the
// specs are kept, so a call does not encode its identity again.
class ChannelCache {
 public:
  [[nodiscard]] std::expected<std::shared_ptr<const ChannelSpec>, Error> channel(const GrpcUri& uri,
                                                                                 const ChannelSettings& settings);

 private:
  static constexpr std::size_t kCapacity = 16;
  struct Entry {
    std::string key;
    std::shared_ptr<const ChannelSpec> channel;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently used last
};

// A pool filled by server reflection: the services the server lists (but the reflection service
// itself), each with its files and their imports, fetched by name where the server left them out.
// A stop requested on `stop` ends the request waiting and every one after it: "Cancelled".
[[nodiscard]] std::expected<DescriptorPool, Error> reflect_pool(const GrpcUri& uri,
                                                                const ChannelSettings& settings,
                                                                const MetadataMap& metadata,
                                                                const Limits& limits, ChannelCache& channels,
                                                                GrpcTransport& transport, std::stop_token stop = {});

struct GrpcClientConnection::Impl {
  std::shared_ptr<const ChannelSpec> channel;
  std::shared_ptr<ChannelCache> channels;  // the handle's, for a call's own user agent and reflection
  std::shared_ptr<GrpcTransport> transport;  // the handle's, stopped with it
  GrpcUri uri;
  ChannelSettings settings;
  Limits limits;
  bool use_reflection = false;
  // Over the cached pool; written only while fetched files are added.
  std::unique_ptr<DescriptorPool::Impl> pool;
  mutable std::shared_mutex pool_lock;
};

// A request text as the encoding of `type` in the connection's pool (read-locked meanwhile).
[[nodiscard]] std::expected<std::string, Error> encode_request(const GrpcClientConnection::Impl& connection,
                                                               std::string_view type, std::string_view json,
                                                               JsonInput input);

// Asks the server for the files that define the Any types `names` the connection's pool lacks,
// and adds them. `response` chooses the texts of the received-message road. A stop ends the
// exchange under way at once, failing with "Cancelled".
[[nodiscard]] std::expected<void, Error> fetch_any_types(GrpcClientConnection::Impl& connection,
                                                         const std::vector<std::string>& names,
                                                         const MetadataMap& metadata, bool response,
                                                         std::stop_token stop = {});

}  // namespace quib::grpc
