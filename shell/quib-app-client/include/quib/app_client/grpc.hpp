// What the gRPC commands share: the registered handle, the request with what it inherits and
// what a command reads before it renders, the metadata its calls and reflection requests carry,
// and the calls themselves (grpc_call.cpp): the work of `cmd_grpc_go` and the service that keeps
// the running calls for shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/caller_cancel.hpp"
#include "quib/app_client/forwarder_count.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/init.hpp"
#include "quib/models/settings.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

// Registered by the set-up step with the compiler below the resource directory.
inline grpc::GrpcHandle& grpc_handle_state(const shell::App& app) { return app.state<grpc::GrpcHandle>(); }

// The request with the authentication and metadata it inherits from its folders and workspace,
// and the id of the record whose authentication applies.
struct InheritedGrpcRequest {
  models::GrpcRequest request;
  std::string auth_context_id;
};
[[nodiscard]] std::expected<InheritedGrpcRequest, models::ModelError> resolve_inherited_grpc_request(
    models::ClientDbReader& db, const models::GrpcRequest& request);

// What a gRPC command reads before it renders, on one pooled connection: the request with what
// it inherits, its environment chain, the two settings it uses and the stored client
// certificates.
struct GrpcRequestInputs {
  InheritedGrpcRequest inherited;
  std::vector<models::Environment> chain;
  bool validate_certificates = true;
  std::int32_t message_size = 0;
  std::vector<models::ClientCertificate> client_certificates;
};
[[nodiscard]] std::expected<GrpcRequestInputs, AppError> load_grpc_request_inputs(
    const shell::App& app, const std::string& request_id, const std::optional<std::string>& environment_id);

// The metadata of a rendered request: its enabled rows (a row with neither name nor value is
// skipped), then the headers its authentication scheme's plugin adds (plugin_events::authenticate).
// Waits for the plugin runtime first, always. Plugin failures are PluginError with the plugin
// error's text ("Auth plugin not found: x", "Plugin error: ..."); settings that are not JSON
// primitives are JsonError, before any plugin is asked.
boost::asio::awaitable<std::expected<grpc::MetadataMap, AppError>> authentication_metadata(
    shell::Window window, models::GrpcRequest rendered, std::string auth_context_id);

// ---- calls (grpc_call.cpp) ----

// What a running call does with the client messages it is given (grpc_call.cpp).
struct GrpcClientMessages;

// What became of one client message a caller gave a running call: sent (the library took it for
// the wire, and its `client_message` event is stored), or not, and why (`error`): refused (its
// text does not read as the method's message, or did not render), or the call ended first
// (`call_ended`), after which nothing more it is given goes.
struct ClientMessageFate {
  bool sent = false;
  bool call_ended = false;
  std::string error;
};

// The calls that run, registered by the set-up: each can be cancelled (when its records are
// deleted, or at shutdown), and shutdown waits for their last writes. Thread-safe.
class GrpcCallService {
 public:
  // What a stream's recording holds at most, in bytes: the messages queued for it and the run
  // being written, each message as its bytes until its JSON text is made, then as that text
  // (which its record keeps). Past that the reader stops taking messages from the call and the
  // server waits (HTTP/2 flow control); a message larger than that passes alone. Counted in
  // bytes, as 256 messages of up to 64 MiB each (the default receive limit) would be gigabytes.
  // Twice a run, so the next run is read while one is written.
  static constexpr std::size_t kStreamBytes = std::size_t{16} << 20;
  // A run is stored once its texts reach this; the rest of what was taken waits for the next.
  static constexpr std::size_t kStreamRunBytes = std::size_t{8} << 20;

  // `cancel` asks the call to stop, as a Cancel from the front end would; it stays callable
  // until remove().
  void add(const std::string& connection_id, std::string request_id, std::string workspace_id,
           std::function<void()> cancel, std::shared_ptr<GrpcClientMessages> messages = {});
  // The client messages of running call `connection_id`; none when no such call runs.
  std::shared_ptr<GrpcClientMessages> messages_of(const std::string& connection_id);
  void remove(const std::string& connection_id);
  void cancel_of_request(std::string_view request_id);
  void cancel_of_workspace(std::string_view workspace_id);
  void cancel_all();

  const std::shared_ptr<ForwarderCount> tasks = std::make_shared<ForwarderCount>();

 private:
  struct Call {
    std::string request_id;
    std::string workspace_id;
    std::function<void()> cancel;
    std::shared_ptr<GrpcClientMessages> messages;
  };
  void cancel_where(const std::function<bool(const Call&)>& which);

  std::mutex mutex_;
  std::map<std::string, Call> calls_;
};

// The work of `cmd_grpc_go`: the id of the new connection record once the call runs, which goes
// on in a task of its own and reaches the front end as record changes. A failure to connect
// still answers the id, its record `closed` with the error; a failure after the record was
// written closes it with its error too and answers that error. The caller's `cancel` before the
// call runs (while its server is asked by reflection, or its files compiled) ends that wait at
// once and answers the id, the record closed as cancelled; once the call runs, it cancels the
// call as the call's own cancel event does.
boost::asio::awaitable<std::expected<std::string, AppError>> grpc_go(shell::Window window, std::string request_id,
                                                                      std::optional<std::string> environment_id,
                                                                      std::vector<std::string> proto_files,
                                                                      CallerCancel cancel = {});

// Gives the running call `connection_id` each text as a client message, in order, each once the
// call has room for it (the caller waits, where a window's event meets a full room and is
// refused), and completes once each text's fate is known, one fate a text. Fails when no such
// call runs. The caller's `cancel` meanwhile cancels the call, as its cancel event does.
boost::asio::awaitable<std::expected<std::vector<ClientMessageFate>, AppError>> grpc_send_client_messages(
    shell::App app, std::string connection_id, std::vector<std::string> texts, CallerCancel cancel = {});

// At shutdown, before the runtime stops: every running call is cancelled and gets up to `limit`
// to write its record `closed`. Blocks the calling thread, which must not be one of the runtime's.
void stop_grpc_calls(const shell::App& app, std::chrono::milliseconds limit);

}  // namespace quib::app_client
