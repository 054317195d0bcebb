// Channels, the server reflection client (v1, falling back to v1alpha for good on the first
// Unimplemented) and the walk over the files of its answers. Every reflection request has a time
// limit, and the walk over imports a server leaves out is bounded: each file is asked for once,
// to a fixed depth and number. Nothing here holds a lock while it waits on the network. The
// exchange is a generic call through the address's host; its messages are encoded here.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "client.hpp"
#include "protoc_run.hpp"
#include "grpc/reflection/v1/reflection.pb.h"
#include "quib/codec/base64.hpp"
#include "quib/digest/digest.hpp"
#include "quib/grpc/import_order.hpp"
#include "quib/grpc/log.hpp"
#include "quib/tls/openssl.hpp"

namespace quib::grpc {
namespace {

namespace v1 = ::grpc::reflection::v1;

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

// gRPC's status codes the reflection client tells apart.
enum Code : int { kOk = 0, kDeadlineExceeded = 4, kUnimplemented = 12, kUnavailable = 14, kUnauthenticated = 16 };

// One request's call, waited on by the thread that asked: its first answer, or how it ended.
class Exchange final : public CallSink {
 public:
  void on_record(host::Kind kind, std::string_view body) override {
    const std::lock_guard lock(mutex_);
    if (kind == host::Kind::Message && !answer_) {
      answer_ = host::RecordReader(body).text();
    } else if (kind == host::Kind::Done) {
      host::RecordReader in(body);
      status_.code = static_cast<int>(in.get32());
      status_.message = in.text();
      ended_ = true;
    } else {
      return;
    }
    changed_.notify_all();
  }
  void on_lost(int code, std::string text) override {
    const std::lock_guard lock(mutex_);
    status_ = GrpcStatus{code, std::move(text), {}};
    ended_ = lost_ = true;
    changed_.notify_all();
  }

  // The first answer, or none once the call ended (its status then says how).
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return answer_.has_value() || ended_; });
    return answer_;
  }
  GrpcStatus status() const {
    const std::lock_guard lock(mutex_);
    return status_;
  }
  bool lost() const {
    const std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> answer_;
  bool ended_ = false;
  bool lost_ = false;
  GrpcStatus status_;
};

// One request at a time, each a call of its own with a deadline; a stop requested on `stop`
// cancels the one waiting and fails every one after it.
class ReflectionClient {
 public:
  [[nodiscard]] static std::expected<ReflectionClient, Error> connect(const GrpcUri& uri,
                                                                      const ChannelSettings& settings,
                                                                      std::chrono::milliseconds limit,
                                                                      ChannelCache& channels,
                                                                      GrpcTransport& transport,
                                                                      std::stop_token stop = {}) {
    auto channel = channels.channel(uri, settings);
    if (!channel) return std::unexpected(std::move(channel.error()));
    ReflectionClient client(transport);
    client.channel_ = std::move(*channel);
    client.limit_ = limit;
    client.stop_ = std::move(stop);
    return client;
  }

  bool stopped() const { return stop_.stop_requested(); }

  // The answer, which holds a message_response. v1alpha answers are read as v1 messages: the
  // two versions share their fields and numbers.
  [[nodiscard]] std::expected<v1::ServerReflectionResponse, Error> request(
      const v1::ServerReflectionRequest& request, const MetadataMap& metadata) {
    auto entries = outgoing_metadata(metadata);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const std::string bytes = request.SerializeAsString();
    while (true) {
      const bool alpha = use_v1alpha_;
      if (stopped()) return std::unexpected(cancelled());
      auto exchanged = std::make_shared<Exchange>();
      auto answer_bytes = exchange(alpha, bytes, *entries, exchanged);
      if (stopped()) return std::unexpected(cancelled());
      if (answer_bytes) {
        v1::ServerReflectionResponse answer;
        if (!answer.ParseFromString(*answer_bytes)) {
          return std::unexpected(Error::generic(GrpcStatus{13, "Failed to parse server response", {}}.text()));
        }
        if (answer.message_response_case() == v1::ServerReflectionResponse::MESSAGE_RESPONSE_NOT_SET) {
          return std::unexpected(Error::generic("No reflection response"));
        }
        return answer;
      }
      const GrpcStatus status = exchanged->status();
      if (status.code == kUnimplemented && !alpha && !exchanged->lost()) {
        log("quib_grpc::client").debug("gRPC schema reflection falling back to v1alpha");
        use_v1alpha_ = true;
        continue;
      }
      // A host that stopped says so, whatever its status code.
      if (exchanged->lost()) return std::unexpected(Error::generic(status.text()));
      return std::unexpected(mapped(status));
    }
  }

 private:
  explicit ReflectionClient(GrpcTransport& transport) : transport_(&transport) {}

  static Error mapped(const GrpcStatus& status) {
    switch (status.code) {
      case kDeadlineExceeded: return Error::generic("Deadline exceeded");
      case kUnavailable: return Error::generic("Failed to connect to endpoint");
      case kUnauthenticated: return Error::generic("Authentication failed");
      case kOk: return Error::generic("Missing reflection message");  // no answer
      default: break;
    }
    return Error::generic(status.text());
  }

  // The one request on a stream of its own, and the first answer; without one, the exchange's
  // status says how the call ended (OK for a stream that ended with no answer).
  std::optional<std::string> exchange(bool alpha, const std::string& request, const MetadataEntries& metadata,
                                      const std::shared_ptr<Exchange>& state) {
    auto call = transport_->open(*channel_);
    CallStart start{alpha ? "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"
                          : "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                    call_metadata(metadata), limit_, request, 1};
    call->start(std::move(start), state);
    std::optional<std::string> answer;
    {
      const std::stop_callback cancel(stop_, [&call] { call->cancel(); });
      answer = state->wait();
    }
    // Nothing more is read: the call ends here.
    if (answer) call->cancel();
    return answer;
  }

  GrpcTransport* transport_;
  std::shared_ptr<const ChannelSpec> channel_;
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

MetadataEntries call_metadata(const MetadataEntries& entries) {
  MetadataEntries out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    if (key != "user-agent") out.emplace_back(key, value);
  }
  return out;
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

// The channel's spec: the host makes it with the arguments every channel shares (retries off:
// gRPC 1.51's retry layer aborted on a response with no grpc-status; a refused call then fails
// as Unavailable rather than going again unasked) and these credentials.
ChannelSpec channel_spec(const GrpcUri& uri, const ChannelSettings& settings, ChannelPlan plan) {
  ChannelSpec spec;
  spec.key = std::move(plan.key);
  spec.target = uri.target();
  spec.tls = uri.tls;
  spec.validate = settings.validate_certificates;
  spec.max_message_size = settings.max_message_size;
  spec.user_agent = settings.user_agent;
  if (uri.tls) {
    if (plan.identity) {
      spec.key_pem = pem(key_label(plan.identity->key_encoding), plan.identity->key_der);
      for (const auto& certificate : plan.identity->chain) spec.chain_pem += pem("CERTIFICATE", certificate);
    }
    // Our roots, never gRPC's own defaults (read once per process from elsewhere). With no
    // roots at all gRPC would fall back to its defaults; the system bundle is what both hold.
    if (settings.validate_certificates && plan.roots) spec.roots = *plan.roots;
  }
  log("quib_grpc::transport").info("Created gRPC client validate_certs={} client_cert={}",
                                   settings.validate_certificates, settings.client_certificate.has_value());
  return spec;
}

}  // namespace

std::expected<std::shared_ptr<const ChannelSpec>, Error> ChannelCache::channel(const GrpcUri& uri,
                                                                               const ChannelSettings& settings) {
  auto plan = plan_channel(uri, settings);
  if (!plan) return std::unexpected(std::move(plan.error()));
  {
    const std::lock_guard lock(mutex_);
    auto found = std::ranges::find(entries_, plan->key, &Entry::key);
    if (found != entries_.end()) {
      std::rotate(found, found + 1, entries_.end());
      return entries_.back().channel;
    }
  }
  std::string key = plan->key;
  auto made = std::make_shared<const ChannelSpec>(channel_spec(uri, settings, std::move(*plan)));
  const std::lock_guard lock(mutex_);
  auto found = std::ranges::find(entries_, key, &Entry::key);
  if (found != entries_.end()) return found->channel;  // made meanwhile by another call
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::move(key), made});
  return made;
}

std::expected<DescriptorPool, Error> reflect_pool(const GrpcUri& uri, const ChannelSettings& settings,
                                                  const MetadataMap& metadata, const Limits& limits,
                                                  ChannelCache& channels, GrpcTransport& transport,
                                                  std::stop_token stop) {
  auto client =
      ReflectionClient::connect(uri, settings, limits.reflection_request, channels, transport, std::move(stop));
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
                                          connection.limits.reflection_request, *connection.channels,
                                          *connection.transport, std::move(stop));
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
