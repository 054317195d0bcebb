// The gRPC commands: the reflection command, which rebuilds a request's descriptor pool (from
// its .proto files or by asking the server) and lists its services, and the call command, whose
// work is grpc_go (grpc_call.cpp). Reads and the pool's build run on the blocking pool; rendering
// and the authentication metadata on the command's task.
#include <filesystem>
#include <memory>
#include <stop_token>

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/url_scheme.hpp"
#include "quib/commands/requests_grpc_ws.hpp"
#include "quib/templates/render_request.hpp"
#include "quib/tls/tls.hpp"
#include "../window_template_callback.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdGrpcClientMessagesReq;
using commands::CmdGrpcGoReq;
using commands::CmdGrpcReflectReq;

AppError grpc_failure(const grpc::Error& error) { return AppError::generic(error.message()); }

// The caller's cancel stops what waits on the server or the compiler: a stop that this_call()'s
// cancel requests while this lives. Made before the command's first suspension.
class StopOnCancel {
 public:
  StopOnCancel() {
    if (const auto call = this_call()) {
      held_ = call->on_cancel([source = source_]() mutable { source.request_stop(); });
    }
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::shared_ptr<void> held_;
};

Future cmd_grpc_reflect(shell::Window window, CmdGrpcReflectReq request) {
  const StopOnCancel stopping;
  auto inputs = co_await on_pool(
      window, [&] { return load_grpc_request_inputs(window.app(), request.request_id, request.environment_id); });
  if (!inputs) co_return std::unexpected(inputs.error().message());

  auto callback = co_await template_callback(window, plugins::RenderPurpose::Send);
  if (!callback) co_return std::unexpected(callback.error().message());
  auto rendering = templates::render_grpc_request(inputs->inherited.request, std::move(inputs->chain), **callback,
                                                  templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) {
    co_return std::unexpected(
        AppError::wrapped(AppErrorKind::TemplateError, rendered.error().message(), rendered.error().message()).message());
  }

  auto gathering = authentication_metadata(window, *rendered, inputs->inherited.auth_context_id);
  auto metadata = co_await std::move(gathering);
  if (!metadata) co_return std::unexpected(metadata.error().message());

  grpc::PoolRequest pool_request;
  pool_request.request_id = rendered->id;
  pool_request.uri = url_with_default_scheme(rendered->url);
  // The certificate is chosen for the URL as typed.
  pool_request.client_certificate = tls::find_client_certificate(rendered->url, inputs->client_certificates);
  for (const auto& file : request.proto_files) pool_request.proto_files.emplace_back(file);
  pool_request.metadata = std::move(*metadata);
  pool_request.message_size = inputs->message_size;
  pool_request.validate_certificates = inputs->validate_certificates;

  auto text = co_await on_outside(window, [&]() -> Result<std::string> {
    auto services = grpc_handle_state(window.app()).services(pool_request, stopping.token());
    if (!services) return std::unexpected(grpc_failure(services.error()));
    return codec::to_json_text(*services);
  });
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}

Future cmd_grpc_go(shell::Window window, CmdGrpcGoReq request) {
  // The caller's cancel stops the call's start where it waits, and the call once it runs.
  auto going = grpc_go(window, std::move(request.request_id), std::move(request.environment_id),
                       std::move(request.proto_files), cancel_of_started_work());
  auto id = co_await std::move(going);
  if (!id) co_return std::unexpected(id.error().message());
  co_return codec::to_json_text(*id);
}

// Each message's fate, in order: {"sent":true}, or {"sent":false,"error":WHY} with
// "callEnded":true when the call ended before it went.
Future cmd_grpc_client_messages(shell::Window window, CmdGrpcClientMessagesReq request) {
  auto sending = grpc_send_client_messages(window.app(), std::move(request.connection_id), std::move(request.messages),
                                           cancel_of_started_work());
  auto fates = co_await std::move(sending);
  if (!fates) co_return std::unexpected(fates.error().message());
  codec::Json out = codec::Json::array();
  for (const auto& fate : *fates) {
    codec::Json each{{"sent", fate.sent}};
    if (!fate.sent) each["error"] = fate.error;
    if (fate.call_ended) each["callEnded"] = true;
    out.push_back(std::move(each));
  }
  co_return out.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

}  // namespace

void register_grpc_commands(Router& router) {
  router.add<CmdGrpcReflectReq>("cmd_grpc_reflect", cmd_grpc_reflect);
  router.add<CmdGrpcGoReq>("cmd_grpc_go", cmd_grpc_go);
  router.add<CmdGrpcClientMessagesReq>("cmd_grpc_client_messages", cmd_grpc_client_messages);
}

}  // namespace quib::app_client::app_commands
