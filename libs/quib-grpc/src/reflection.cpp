// Channels, the server reflection client (v1, falling back to v1alpha for good on the first
// Unimplemented) and the walk over the files of its answers. Every reflection request has a time
// limit, and the walk over imports a server leaves out is bounded: each file is asked for once,
// to a fixed depth and number. Nothing here holds a lock while it waits on the network.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "client.hpp"
#include "protoc_run.hpp"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "quib/codec/base64.hpp"
#include "quib/digest/digest.hpp"
#include "quib/grpc/import_order.hpp"
#include "quib/grpc/log.hpp"
#include "quib/tls/openssl.hpp"

namespace quib::grpc {
namespace {

namespace v1 = ::grpc::reflection::v1;
namespace v1alpha = ::grpc::reflection::v1alpha;

spdlog::logger& reflection_log() { return log("quib_grpc::reflection"); }

// DER as PEM, 64 characters a line.
std::string pem(std::string_view label, std::string_view der) {
  const std::string text = codec::base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < text.size(); i += 64) {
    out += text.substr(i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::string_view key_label(tls::KeyEncoding encoding) {
  switch (encoding) {
    case tls::KeyEncoding::Pkcs1: return "RSA PRIVATE KEY";
    case tls::KeyEncoding::Sec1: return "EC PRIVATE KEY";
    case tls::KeyEncoding::Pkcs8: break;
  }
  return "PRIVATE KEY";
}

// The library takes an int, -1 for no limit.
int size_argument(std::size_t limit) {
  return limit >= static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(limit);
}

GrpcStatus status_of(const ::grpc::Status& status) {
  return GrpcStatus{static_cast<int>(status.error_code()), status.error_message(), {}};
}

// One request at a time, each a call of its own with a deadline; a stop requested on `stop`
// cancels the one waiting and fails every one after it.
class ReflectionClient {
 public:
  [[nodiscard]] static std::expected<ReflectionClient, Error> connect(const GrpcUri& uri,
                                                                      const ChannelSettings& settings,
                                                                      std::chrono::milliseconds limit,
                                                                      ChannelCache& channels,
                                                                      std::stop_token stop = {}) {
    auto channel = channels.channel(uri, settings);
    if (!channel) return std::unexpected(std::move(channel.error()));
    ReflectionClient client;
    client.v1_ = v1::ServerReflection::NewStub(*channel);
    client.v1alpha_ = v1alpha::ServerReflection::NewStub(*channel);
    client.limit_ = limit;
    client.stop_ = std::move(stop);
    return client;
  }

  bool stopped() const { return stop_.stop_requested(); }

  // The answer, which holds a message_response. v1alpha answers come back as v1 messages:
  // the two versions share their fields.
  [[nodiscard]] std::expected<v1::ServerReflectionResponse, Error> request(
      const v1::ServerReflectionRequest& request, const MetadataMap& metadata) {
    auto entries = outgoing_metadata(metadata);
    if (!entries) return std::unexpected(std::move(entries.error()));
    while (true) {
      const bool alpha = use_v1alpha_;
      v1::ServerReflectionResponse answer;
      bool answered = false;
      if (stopped()) return std::unexpected(cancelled());
      const auto status = alpha ? exchange_v1alpha(request, *entries, answer, answered)
                                : exchange(*v1_, request, *entries, answer, answered);
      if (stopped()) return std::unexpected(cancelled());
      if (answered) {
        if (answer.message_response_case() == v1::ServerReflectionResponse::MESSAGE_RESPONSE_NOT_SET) {
          return std::unexpected(Error::generic("No reflection response"));
        }
        return answer;
      }
      if (status.error_code() == ::grpc::StatusCode::UNIMPLEMENTED && !alpha) {
        log("quib_grpc::client").debug("gRPC schema reflection falling back to v1alpha");
        use_v1alpha_ = true;
        continue;
      }
      return std::unexpected(mapped(status));
    }
  }

 private:
  static Error mapped(const ::grpc::Status& status) {
    switch (status.error_code()) {
      case ::grpc::StatusCode::DEADLINE_EXCEEDED: return Error::generic("Deadline exceeded");
      case ::grpc::StatusCode::UNAVAILABLE: return Error::generic("Failed to connect to endpoint");
      case ::grpc::StatusCode::UNAUTHENTICATED: return Error::generic("Authentication failed");
      case ::grpc::StatusCode::OK: return Error::generic("Missing reflection message");  // no answer
      default: break;
    }
    return Error::generic(status_of(status).text());
  }

  // The one request on a stream of its own, and the first answer; without one, the status the
  // call ended with (OK for a stream that ended with no answer).
  template <class Stub, class Request, class Response>
  ::grpc::Status exchange(Stub& stub, const Request& request, const MetadataEntries& metadata, Response& answer,
                          bool& answered) {
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + limit_);
    add_metadata(context, metadata);
    const std::stop_callback cancel(stop_, [&context] { context.TryCancel(); });
    auto stream = stub.ServerReflectionInfo(&context);
    // A refused request shows in the read and the status, not here.
    (void)stream->Write(request);
    (void)stream->WritesDone();
    answered = stream->Read(&answer);
    if (answered) {
      // Nothing more is read: the call ends here.
      context.TryCancel();
      (void)stream->Finish();
      return ::grpc::Status::OK;
    }
    return stream->Finish();
  }

  ::grpc::Status exchange_v1alpha(const v1::ServerReflectionRequest& request, const MetadataEntries& metadata,
                                  v1::ServerReflectionResponse& answer, bool& answered) {
    v1alpha::ServerReflectionRequest alpha_request;
    (void)alpha_request.ParseFromString(request.SerializeAsString());
    v1alpha::ServerReflectionResponse alpha_answer;
    ::grpc::Status status = exchange(*v1alpha_, alpha_request, metadata, alpha_answer, answered);
    if (answered) (void)answer.ParseFromString(alpha_answer.SerializeAsString());
    return status;
  }

  std::unique_ptr<v1::ServerReflection::Stub> v1_;
  std::unique_ptr<v1alpha::ServerReflection::Stub> v1alpha_;
  bool use_v1alpha_ = false;
  std::chrono::milliseconds limit_{0};
  std::stop_token stop_;
};

v1::ServerReflectionRequest list_services_request() {
  v1::ServerReflectionRequest request;
  request.set_list_services("");
  return request;
}

v1::ServerReflectionRequest symbol_request(const std::string& symbol) {
  v1::ServerReflectionRequest request;
  request.set_file_containing_symbol(symbol);
  return request;
}

v1::ServerReflectionRequest file_request(const std::string& name) {
  v1::ServerReflectionRequest request;
  request.set_file_by_filename(name);
  return request;
}

// The words for an answer of another kind than the one asked for; an error answer adds its text.
std::string unexpected_answer(const v1::ServerReflectionResponse& answer, std::string_view expected) {
  if (answer.has_error_response()) {
    return fmt::format("Expected a {} variant, got error {}: {}", expected, answer.error_response().error_code(),
                       answer.error_response().error_message());
  }
  return fmt::format("Expected a {} variant", expected);
}

// The files of answers gathered in the order they go into a pool: each after its imports, an
// import the answer left out fetched (with its own imports) before the first file that needs it.
class FileWalk {
 public:
  using HasFile = std::function<bool(const std::string&)>;

  FileWalk(ReflectionClient& client, const MetadataMap& metadata, const Limits& limits, HasFile has_file)
      : client_(client), metadata_(metadata), limits_(limits), has_file_(std::move(has_file)) {}

  // Failures of its own requests are logged; the files that import a missing one still come.
  void add_answer(const v1::FileDescriptorResponse& answer, int depth) {
    std::map<std::string, pb::FileDescriptorProto> by_name;
    ImportOrder order;
    for (const std::string& bytes : answer.file_descriptor_proto()) {
      pb::FileDescriptorProto file;
      if (!file.ParseFromString(bytes)) {
        reflection_log().warn("A file descriptor of a reflection answer does not decode; it is left out");
        continue;
      }
      order.add(file.name(), {file.dependency().begin(), file.dependency().end()});
      by_name.insert_or_assign(file.name(), std::move(file));
    }
    while (true) {
      auto next = order.next();
      if (!next) {
        std::string left;
        for (const auto& [name, file] : by_name) left += (left.empty() ? "" : ", ") + name;
        reflection_log().warn("proto file got cycle! {}; left out: {}", next.error(), left);
        return;
      }
      if (!*next) return;
      const std::string& name = **next;
      if (auto found = by_name.find(name); found != by_name.end()) {
        take(std::move(found->second));
        by_name.erase(found);
        continue;
      }
      if (!has(name)) fetch_import(name, depth);
    }
  }

  std::vector<pb::FileDescriptorProto> take_files() { return std::move(files_); }

 private:
  bool has(const std::string& name) const { return gathered_.contains(name) || has_file_(name); }

  void take(pb::FileDescriptorProto file) {
    if (!gathered_.insert(file.name()).second) return;
    files_.push_back(std::move(file));
  }

  void fetch_import(const std::string& name, int depth) {
    if (!requested_.insert(name).second) return;  // asked already, and it did not come
    if (depth >= limits_.import_depth || requested_.size() > limits_.import_requests) {
      reflection_log().warn("Error fetching file descriptor for {}: imports left out past {} answers deep or {} files",
                            name, limits_.import_depth, limits_.import_requests);
      return;
    }
    auto answer = client_.request(file_request(name), metadata_);
    if (!answer) {
      reflection_log().warn("Error fetching file descriptor for {}: {}", name, answer.error().debug());
      return;
    }
    if (!answer->has_file_descriptor_response()) {
      reflection_log().warn("Error fetching file descriptor for {}: {}", name,
                            unexpected_answer(*answer, "FileDescriptorResponse"));
      return;
    }
    add_answer(answer->file_descriptor_response(), depth + 1);
  }

  ReflectionClient& client_;
  const MetadataMap& metadata_;
  const Limits& limits_;
  HasFile has_file_;
  std::set<std::string> requested_;
  std::set<std::string> gathered_;
  std::vector<pb::FileDescriptorProto> files_;
};

void add_gathered(DescriptorPool::Impl& pool, std::vector<pb::FileDescriptorProto> files) {
  for (const auto& file : files) {
    if (auto added = add_file(pool, file); !added) {
      reflection_log().warn("add file descriptor proto {}: {}", file.name(), added.error());
    }
  }
}

}  // namespace

std::string user_agent_of(const MetadataEntries& entries) {
  auto found = std::ranges::find(entries, "user-agent", &std::pair<std::string, std::string>::first);
  return found == entries.end() ? std::string() : found->second;
}

ChannelSettings with_user_agent(ChannelSettings settings, const MetadataMap& metadata) {
  auto entries = outgoing_metadata(metadata);
  settings.user_agent = entries ? user_agent_of(*entries) : std::string();
  return settings;
}

void add_metadata(::grpc::ClientContext& context, const MetadataEntries& entries) {
  for (const auto& [key, value] : entries) {
    if (key != "user-agent") context.AddMetadata(key, value);
  }
}

namespace {

// What a channel is made of, worked out before it is made: the client identity (checked here,
// by the TLS library, so a key it cannot use fails before any traffic), the roots it trusts when
// it validates (the ones every TLS client of ours trusts) and the key under which the channels
// cache keeps it, which holds the roots' generation so a rewritten roots file makes new channels.
struct ChannelPlan {
  std::optional<tls::ClientIdentity> identity;
  std::shared_ptr<const std::string> roots;
  std::string key;
};

std::expected<ChannelPlan, Error> plan_channel(const GrpcUri& uri, const ChannelSettings& settings) {
  ChannelPlan plan;
  std::uint64_t roots_generation = 0;
  if (uri.tls || settings.client_certificate) {
    auto identity = tls::load_client_identity(settings.client_certificate);
    if (!identity) return std::unexpected(Error::tls(identity.error()));
    plan.identity = std::move(*identity);
  }
  if (plan.identity) {
    // A lenient context loads no roots; it is only the library's word on the key.
    auto checked = tls::client_context(tls::TlsClientConfig{false, {}, plan.identity});
    if (!checked) return std::unexpected(Error::tls(checked.error()));
  }
  if (uri.tls && settings.validate_certificates) {
    auto roots = tls::system_roots_pem();
    if (!roots) return std::unexpected(Error::tls(roots.error()));
    roots_generation = roots->generation;
    plan.roots = std::move(roots->text);
  }
  // The identity by its bytes, so a certificate file written again makes a channel of its own.
  std::string identity;
  if (plan.identity) {
    identity = plan.identity->key_der;
    for (const auto& certificate : plan.identity->chain) identity += certificate;
    identity = digest::hex_digest(identity, digest::Algorithm::sha256);
  }
  plan.key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", uri.target(), uri.tls, settings.validate_certificates,
                         settings.max_message_size, identity, settings.user_agent, roots_generation);
  return plan;
}

std::expected<std::shared_ptr<::grpc::Channel>, Error> create_channel(const GrpcUri& uri,
                                                                      const ChannelSettings& settings,
                                                                      const ChannelPlan& plan) {
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(size_argument(settings.max_message_size));
  arguments.SetMaxSendMessageSize(size_argument(settings.max_message_size));
  if (!settings.user_agent.empty()) arguments.SetUserAgentPrefix(settings.user_agent);
  // A kept channel left unused lets its connection go.
  arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 60'000);
  // HTTP/2 flow control stays gRPC's own: its bandwidth probing grows a stream's window with
  // the link's bandwidth-delay product (a reader that stops takes in about 4 MiB twice over),
  // which a kill can lose. Without the probing the connection's window stays at 64 KiB beside
  // the message being read, whatever the streams' own windows: a stream of small replies then
  // passes 64 KiB a round trip (1.2 MB/s over a 50 ms link, against 50).

  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (!uri.tls) {
    credentials = ::grpc::InsecureChannelCredentials();
  } else {
    std::string key;
    std::string chain;
    if (plan.identity) {
      key = pem(key_label(plan.identity->key_encoding), plan.identity->key_der);
      for (const auto& certificate : plan.identity->chain) chain += pem("CERTIFICATE", certificate);
    }
    if (settings.validate_certificates) {
      // Our roots, never gRPC's own defaults (read once per process from elsewhere). With no
      // roots at all gRPC would fall back to its defaults; the system bundle is what both hold.
      credentials = ::grpc::SslCredentials(::grpc::SslCredentialsOptions{plan.roots ? *plan.roots : "", key, chain});
    } else {
      ::grpc::experimental::TlsChannelCredentialsOptions options;
      options.set_verify_server_certs(false);
      options.set_check_call_host(false);
      options.set_certificate_verifier(std::make_shared<::grpc::experimental::NoOpCertificateVerifier>());
      if (plan.identity) {
        options.set_certificate_provider(std::make_shared<::grpc::experimental::StaticDataCertificateProvider>(
            std::vector<::grpc::experimental::IdentityKeyCertPair>{{key, chain}}));
        options.watch_identity_key_cert_pairs();
      }
      credentials = ::grpc::experimental::TlsCredentials(options);
    }
  }
  if (!credentials) return std::unexpected(Error::generic("Failed to set up the channel's TLS credentials"));
  auto channel = make_channel(uri.target(), credentials, std::move(arguments));
  log("quib_grpc::transport").info("Created gRPC client validate_certs={} client_cert={}",
                                   settings.validate_certificates, settings.client_certificate.has_value());
  return channel;
}

// A kept channel that is worth reusing: not shut down, and not waiting out a back-off after a
// failed connection (a new channel tries at once).
bool reusable(::grpc::Channel& channel) {
  const grpc_connectivity_state state = channel.GetState(false);
  return state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace

std::shared_ptr<::grpc::Channel> make_channel(const std::string& target,
                                              const std::shared_ptr<::grpc::ChannelCredentials>& credentials,
                                              ::grpc::ChannelArguments arguments) {
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return ::grpc::CreateCustomChannel(target, credentials, arguments);
}

std::expected<std::shared_ptr<::grpc::Channel>, Error> ChannelCache::channel(const GrpcUri& uri,
                                                                             const ChannelSettings& settings) {
  auto plan = plan_channel(uri, settings);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::shared_ptr<::grpc::Channel> replaced;  // let go outside the lock
  {
    const std::lock_guard lock(mutex_);
    auto found = std::ranges::find(entries_, plan->key, &Entry::key);
    if (found != entries_.end()) {
      if (reusable(*found->channel)) {
        std::rotate(found, found + 1, entries_.end());
        return entries_.back().channel;
      }
      replaced = std::move(found->channel);
      entries_.erase(found);
    }
  }
  auto made = create_channel(uri, settings, *plan);
  if (!made) return std::unexpected(std::move(made.error()));
  std::shared_ptr<::grpc::Channel> evicted;
  const std::lock_guard lock(mutex_);
  auto found = std::ranges::find(entries_, plan->key, &Entry::key);
  if (found != entries_.end()) {
    // Made meanwhile by another call: the channel this call made serves it alone.
    return *made;
  }
  if (entries_.size() >= kCapacity) {
    evicted = std::move(entries_.front().channel);
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{std::move(plan->key), *made});
  return *made;
}

std::expected<DescriptorPool, Error> reflect_pool(const GrpcUri& uri, const ChannelSettings& settings,
                                                  const MetadataMap& metadata, const Limits& limits,
                                                  ChannelCache& channels, std::stop_token stop) {
  auto client = ReflectionClient::connect(uri, settings, limits.reflection_request, channels, std::move(stop));
  if (!client) return std::unexpected(std::move(client.error()));
  auto listing = client->request(list_services_request(), metadata);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (!listing->has_list_services_response()) {
    return std::unexpected(Error::generic(unexpected_answer(*listing, "ListServicesResponse")));
  }

  auto pool = std::make_shared<DescriptorPool::Impl>();
  FileWalk walk(*client, metadata, limits,
                [&pool](const std::string& name) { return pool->pool.FindFileByName(name) != nullptr; });
  for (const auto& service : listing->list_services_response().service()) {
    const std::string& name = service.name();
    if (name == "grpc.reflection.v1alpha.ServerReflection" || name == "grpc.reflection.v1.ServerReflection") continue;
    reflection_log().debug("Fetching descriptors for {}", name);
    auto answer = client->request(symbol_request(name), metadata);
    if (client->stopped()) return std::unexpected(cancelled());
    if (!answer) {
      reflection_log().warn("Error fetching file descriptor for service {}: {}", name, answer.error().debug());
      continue;
    }
    if (!answer->has_file_descriptor_response()) {
      reflection_log().warn("Error fetching file descriptor for service {}: {}", name,
                            unexpected_answer(*answer, "FileDescriptorResponse"));
      continue;
    }
    walk.add_answer(answer->file_descriptor_response(), 0);
    // Added per service, so the next answer's shared imports are found in the pool.
    add_gathered(*pool, walk.take_files());
  }
  // A stop inside the walk over imports failed its requests, which it skips: the pool is not whole.
  if (client->stopped()) return std::unexpected(cancelled());
  return DescriptorPool(std::move(pool));
}

std::expected<void, Error> fetch_any_types(GrpcClientConnection::Impl& connection, const std::vector<std::string>& names,
                                           const MetadataMap& metadata, bool response, std::stop_token stop) {
  if (names.empty()) return {};
  auto has_message = [&connection](const std::string& name) {
    const std::shared_lock lock(connection.pool_lock);
    return connection.pool->message(name) != nullptr;
  };
  auto has_file = [&connection](const std::string& name) {
    const std::shared_lock lock(connection.pool_lock);
    return connection.pool->pool.FindFileByName(name) != nullptr;
  };
  auto client = ReflectionClient::connect(connection.uri, with_user_agent(connection.settings, metadata),
                                          connection.limits.reflection_request, *connection.channels, std::move(stop));
  if (!client) return std::unexpected(std::move(client.error()));
  FileWalk walk(*client, metadata, connection.limits, has_file);
  for (const std::string& name : names) {
    if (has_message(name)) continue;
    if (response) {
      reflection_log().info("Adding response file descriptor for {} from reflection", name);
    } else {
      reflection_log().info("Adding file descriptor for {} from reflection", name);
    }
    auto answer = client->request(symbol_request(name), metadata);
    if (client->stopped()) return std::unexpected(cancelled());
    if (!answer) {
      return std::unexpected(Error::generic(fmt::format("Error sending reflection request for {}@type \"{}\": {}",
                                                        response ? "response " : "", name, answer.error().debug())));
    }
    if (!answer->has_file_descriptor_response()) {
      // The text then fails to read or write with the type named; the call reports that.
      reflection_log().warn("Error fetching file descriptor for {}: {}", name,
                            unexpected_answer(*answer, "FileDescriptorResponse"));
      continue;
    }
    walk.add_answer(answer->file_descriptor_response(), 0);
    auto files = walk.take_files();
    const std::unique_lock lock(connection.pool_lock);
    add_gathered(*connection.pool, std::move(files));
  }
  return {};
}

}  // namespace quib::grpc
