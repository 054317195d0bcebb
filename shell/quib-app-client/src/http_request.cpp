#include "quib/app_client/http_request.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>
#include <variant>

#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/http/manager.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugins/context.hpp"
#include "quib/plugins/events_common.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"
#include "quib/send/pipeline.hpp"
#include "commands/command_body.hpp"
#include "commands/template_callback.hpp"

namespace quib::app_client {
namespace {

namespace asio = boost::asio;

spdlog::logger& send_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_app_client::http_request");
  return *logger;
}

// The plugin manager's line for a disabled scheme; the manager itself is not built yet.
spdlog::logger& plugin_manager_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_plugins::manager");
  return *logger;
}

constexpr std::string_view kRequestCanceled = "Request canceled";

// The request's authentication scheme, applied through the plugin that offers it. No plugin
// runtime runs in this build, so no scheme is offered: only the cases that never ask a plugin
// (no scheme, "none", a disabled scheme) succeed.
class WindowAuthHook final : public send::AuthHook {
 public:
  WindowAuthHook(plugins::PluginContext context, send::CancelReceiver cancel)
      : context_(std::move(context)), cancel_(std::move(cancel)) {}

  asio::awaitable<std::expected<void, std::string>> apply(const models::HttpRequest& rendered,
                                                          const std::string& auth_context_id,
                                                          http::SendableHttpRequest& request) override {
    (void)auth_context_id;
    (void)request;
    if (cancel_.is_canceled()) co_return std::unexpected(std::string(kRequestCanceled));
    auto applied = apply_authentication(rendered);
    // A cancel that arrived while the scheme was applied wins, as it would over a plugin reply.
    if (cancel_.is_canceled()) co_return std::unexpected(std::string(kRequestCanceled));
    co_return applied;
  }

 private:
  static std::expected<void, std::string> apply_authentication(const models::HttpRequest& rendered) {
    const auto& scheme = rendered.authentication_type;
    if (!scheme || *scheme == "none") return {};
    auto values = codec::from_json_value<plugins::ValuesMap>(codec::Json(rendered.authentication));
    if (!values) {
      return std::unexpected("Failed to parse auth values: " + values.error().message());
    }
    auto disabled = rendered.authentication.find("disabled");
    if (disabled != rendered.authentication.end() && disabled->second.is_boolean() &&
        disabled->second.get<bool>()) {
      plugin_manager_log().info("Not applying disabled auth {}", *scheme);
      return {};
    }
    return std::unexpected("Failed to apply authentication plugin: Auth plugin not found: " +
                           *scheme);
  }

  plugins::PluginContext context_;  // whom a plugin call will be made for
  send::CancelReceiver cancel_;
};

AppError send_failure(const send::SendError& error) {
  return AppError::wrapped(AppErrorKind::QuibError, error.message(), error.debug());
}

// What the send reads before it runs.
struct Loaded {
  std::optional<models::CookieJar> jar;
  send::SendContext context;
};

void close_failed(models::HttpResponse& response, std::string_view message,
                  std::int32_t elapsed_ms) {
  response.state = models::HttpResponseState::Closed;
  // Without a response head (status 0), a header time equal to the elapsed time is only the copy
  // an earlier close made (the pipeline closes a failed send with its own, shorter time): it
  // follows the final time.
  const bool mirrored = response.status == 0 && response.elapsed_headers == response.elapsed;
  response.elapsed = elapsed_ms;
  if (response.elapsed_headers == 0 || mirrored) response.elapsed_headers = elapsed_ms;
  response.error = std::string(message);
}

}  // namespace

std::expected<void, AppError> persist_response(const shell::App& app, models::HttpResponse& response,
                                               const models::UpdateSource& source,
                                               std::string_view message, std::int32_t elapsed_ms) {
  if (response.id.empty()) {
    close_failed(response, message, elapsed_ms);
    return {};
  }
  auto stored = query_manager_state(app).with_tx(
      [&](models::ClientDb& db) -> std::expected<models::HttpResponse, models::ModelError> {
        auto current = get_http_response(db, response.id);
        if (!current) return current;
        close_failed(*current, message, elapsed_ms);
        return models::upsert_http_response(db, *current, source);
      });
  if (!stored) return std::unexpected(AppError(stored.error()));
  response = std::move(*stored);
  return {};
}

std::shared_ptr<send::AuthHook> window_auth_hook(plugins::PluginContext context,
                                                 send::CancelReceiver cancel) {
  return std::make_shared<WindowAuthHook>(std::move(context), std::move(cancel));
}

asio::awaitable<SendOutcome> send_with_managers(
    const shell::Window& window, const models::HttpRequest& request,
    const models::HttpResponse& response, std::optional<models::Environment> environment,
    std::optional<models::CookieJar> cookie_jar, const send::CancelReceiver& cancel,
    const plugins::PluginContext& plugin_context) {
  shell::App app = window.app();
  const auto start = send::Clock::now();
  const models::UpdateSource source = app_commands::window_source(window);
  // The record as the command made it: a failure is written onto this copy.
  models::HttpResponse failure_record = response;

  // Shared with the transport: a send may outlive the registry at shutdown.
  auto connections = app.try_state<http::HttpConnectionManager>();
  if (!connections) app.state<http::HttpConnectionManager>();  // stops the program, naming it
  std::optional<std::string> environment_id;
  if (environment) environment_id = std::move(environment->id);
  std::optional<std::string> cookie_jar_id;
  if (cookie_jar) cookie_jar_id = std::move(cookie_jar->id);
  models::QueryManager query_manager = query_manager_state(app);
  models::BlobManager blobs = blob_manager_state(app);

  auto loaded = co_await app_commands::on_pool(window, [&]() -> app_commands::Result<Loaded> {
    auto jar = send::load_cookie_jar(query_manager, cookie_jar_id);
    if (!jar) return std::unexpected(send_failure(jar.error()));
    std::optional<std::vector<models::Cookie>> cookies;
    if (*jar) cookies = (*jar)->cookies;
    auto context = send::load_send_context(query_manager, request, environment_id, std::move(cookies));
    if (!context) return std::unexpected(send_failure(context.error()));
    return Loaded{std::move(*jar), std::move(*context)};
  });

  std::optional<AppError> failure;
  std::optional<std::string> body;
  if (!loaded) {
    failure = std::move(loaded.error());
  } else {
    std::optional<http::CookieStore> store = loaded->context.cookie_store;  // shares the cookies
    send::SendInputs inputs;
    inputs.transport = std::make_shared<send::ConnectionManagerTransport>(
        send::make_send_hook(loaded->context, plugin_context.id, *connections, cancel),
        connections);
    inputs.context = std::move(loaded->context);
    inputs.response = response;
    inputs.persistence =
        send::PersistenceContext{source, query_manager, blobs, app.state<ResponsesDir>().path};
    inputs.template_callback = std::make_shared<app_commands::WindowTemplateCallback>(
        app, plugin_context, plugins::RenderPurpose::Send);
    inputs.cancel = cancel;
    inputs.auth = window_auth_hook(plugin_context, cancel);
    inputs.blocking = app.runtime().blocking().get_executor();
    // The operation is made apart from its co_await: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    auto sending = send::send_http_request(std::move(inputs));
    auto sent = co_await std::move(sending);

    // Whatever the exchange did to the cookies is kept, even when it failed later on.
    auto persisted = co_await app_commands::on_pool(window, [&]() -> app_commands::Result<void> {
      auto written = send::persist_cookie_jar(query_manager, loaded->jar, store);
      if (!written) return std::unexpected(send_failure(written.error()));
      return {};
    });
    // A cookie jar that cannot be written back is the send's failure, even over the pipeline's.
    if (!persisted) {
      failure = std::move(persisted.error());
    } else if (!sent) {
      failure = send_failure(sent.error());
    } else {
      if (auto* kept = std::get_if<send::BodyInMemory>(&sent->body)) body = std::move(kept->bytes);
      co_return SendOutcome{std::move(sent->response), std::move(body)};
    }
  }

  const std::string text = failure->message();
  const std::int32_t elapsed = send::elapsed_millis(start);
  send_log().warn("Failed to send request: {}", text);
  // A failure to record the failure leaves the record as the command made it.
  (void)co_await app_commands::on_pool(window, [&]() -> app_commands::Result<void> {
    return persist_response(app, failure_record, source, text, elapsed);
  });
  co_return SendOutcome{std::move(failure_record), std::nullopt};
}

asio::awaitable<SendOutcome> send_http_request(const shell::Window& window,
                                               const models::HttpRequest& request,
                                               const models::HttpResponse& response,
                                               std::optional<models::Environment> environment,
                                               std::optional<models::CookieJar> cookie_jar,
                                               const send::CancelReceiver& cancel) {
  const plugins::PluginContext plugin_context =
      plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
  auto sending = send_with_managers(window, request, response, std::move(environment),
                                    std::move(cookie_jar), cancel, plugin_context);
  co_return co_await std::move(sending);
}

std::optional<std::string> path_to_string_lossy(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return codec::lossy_utf8(path->string());
}

}  // namespace quib::app_client
