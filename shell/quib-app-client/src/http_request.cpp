#include "quib/app_client/http_request.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>
#include <variant>

#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/http/manager.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/recording.hpp"
#include "quib/plugin_host/auth_hook.hpp"
#include "quib/plugins/context.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/events_common.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"
#include "quib/send/pipeline.hpp"
#include "service_work.hpp"
#include "window_template_callback.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client {
namespace {

namespace asio = boost::asio;

spdlog::logger& send_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::http_request");
  return *logger;
}

// Most failures of the pipeline already read "Failed to send request: ...": say it once.
void log_send_failure(std::string_view text) {
  constexpr std::string_view kPrefix = "Failed to send request: ";
  if (text.starts_with(kPrefix)) {
    send_log().warn("{}", text);
  } else {
    send_log().warn("{}{}", kPrefix, text);
  }
}

AppError send_failure(const send::SendError& error) {
  return AppError::wrapped(AppErrorKind::QuibError, error.message(), error.debug());
}

// What the send reads before it runs.
struct Loaded {
  std::optional<models::CookieJar> jar;
  send::SendContext context;
};

}  // namespace

std::string SendOutcome::unrecorded_text() const {
  std::string text = failure.value_or("");
  if (unrecorded && unrecorded->kind() != models::ModelErrorKind::ModelNotFound) {
    text += "; the failure could not be stored: " + unrecorded->message();
  }
  return text;
}

std::shared_ptr<send::AuthHook> window_auth_hook(shell::App app, plugins::PluginContext context,
                                                 send::CancelReceiver cancel) {
  // The manager is asked for only when a plugin is: a send without a scheme never waits for the
  // runtime's boot.
  auto manager = [app = std::move(app)]() { return plugins_ext::plugin_manager(app); };
  return std::make_shared<plugin_events::PluginAuthHook>(std::move(manager), std::move(context), std::move(cancel));
}

asio::awaitable<SendOutcome> send_with_managers(
    const shell::Window& window, const models::HttpRequest& request,
    const models::HttpResponse& response, std::optional<models::Environment> environment,
    std::optional<models::CookieJar> cookie_jar, const send::CancelReceiver& cancel,
    const plugins::PluginContext& plugin_context) {
  shell::App app = window.app();
  const auto start = send::Clock::now();
  const models::UpdateSource source = window_source(window);

  // Shared with the transport: a send may outlive the registry at shutdown.
  auto connections = app.try_state<http::HttpConnectionManager>();
  if (!connections) app.state<http::HttpConnectionManager>();  // stops the program, naming it
  std::optional<std::string> environment_id;
  if (environment) environment_id = std::move(environment->id);
  std::optional<std::string> cookie_jar_id;
  if (cookie_jar) cookie_jar_id = std::move(cookie_jar->id);
  models::QueryManager query_manager = query_manager_state(app);
  models::BlobManager blobs = blob_manager_state(app);
  const auto responses_dir = app.state<ResponsesDir>().path;

  auto loaded = co_await on_pool(window, [&]() -> Result<Loaded> {
    auto jar = send::load_cookie_jar(query_manager, cookie_jar_id);
    if (!jar) return std::unexpected(send_failure(jar.error()));
    std::optional<std::vector<models::Cookie>> cookies;
    if (*jar) cookies = (*jar)->cookies;
    auto context = send::load_send_context(query_manager, request, environment_id, std::move(cookies));
    if (!context) return std::unexpected(send_failure(context.error()));
    return Loaded{std::move(*jar), std::move(*context)};
  });

  // The record a failure outside the pipeline closes: as the command made it, or as the
  // pipeline left it.
  models::HttpResponse failure_record = response;
  std::optional<AppError> failure;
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
    inputs.persistence = send::PersistenceContext{source, query_manager, blobs, responses_dir};
    inputs.template_callback = std::make_shared<WindowTemplateCallback>(
        app, plugin_context, plugins::RenderPurpose::Send);
    inputs.cancel = cancel;
    inputs.auth = window_auth_hook(app, plugin_context, cancel);
    inputs.blocking = app.runtime().blocking().get_executor();
    // The operation is made apart from its co_await: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    auto sending = send::send_http_request(std::move(inputs));
    auto sent = co_await std::move(sending);
    // The send's client stays cached for its lifetime; the sweep lets it go even if no send follows.
    arm_client_cache_sweep(app);

    // Whatever the exchange did to the cookies is kept, even when it failed later on. Most sends
    // change none: they go on without a trip to the pool and back.
    Result<void> persisted;
    if (send::cookie_jar_changed(loaded->jar, store)) {
      persisted = co_await on_pool(window, [&]() -> Result<void> {
        auto written = send::persist_cookie_jar(query_manager, loaded->jar, store);
        if (!written) return std::unexpected(send_failure(written.error()));
        return {};
      });
    }
    if (sent) {
      failure_record = sent->response;
    } else if (sent.error().recorded) {
      failure_record = *sent.error().recorded;
    }
    // A cookie jar that cannot be written back is the send's failure, even over the pipeline's.
    if (!persisted) {
      failure = std::move(persisted.error());
    } else if (sent) {
      std::optional<std::string> body;
      if (auto* kept = std::get_if<send::BodyInMemory>(&sent->body)) body = std::move(kept->bytes);
      co_return SendOutcome{std::move(sent->response), std::move(body), std::nullopt, std::nullopt};
    } else {
      // The pipeline closed the record with its failure, or says why it could not.
      const std::string text = sent.error().error.message();
      log_send_failure(text);
      if (sent.error().recorded || sent.error().unrecorded) {
        co_return SendOutcome{std::move(failure_record), std::nullopt, text,
                              std::move(sent.error().unrecorded)};
      }
      failure = send_failure(sent.error().error);
    }
  }

  const std::string text = failure->message();
  log_send_failure(text);
  models::HttpResponseRecorder recorder(query_manager, source, blobs, responses_dir);
  auto closed = co_await on_pool(window, [&]() -> models::HttpResponseRecorder::Result {
    return recorder.fail(failure_record, text, send::elapsed_millis(start));
  });
  if (!closed) co_return SendOutcome{std::move(failure_record), std::nullopt, text, std::move(closed.error())};
  co_return SendOutcome{std::move(*closed), std::nullopt, text, std::nullopt};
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
