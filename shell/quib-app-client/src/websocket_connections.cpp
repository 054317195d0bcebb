// Opening a WebSocket connection for a stored request and recording what happens on it. The
// database work runs on the blocking pool, the network on the runtime; no lock is held across
// either, so one slow server holds up only its own connection.
#include "quib/app_client/websocket_connections.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "change_delivery/delivery_room.hpp"
#include "change_delivery/stream_write_turns.hpp"
#include "service_work.hpp"
#include "window_log.hpp"
#include "window_template_callback.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/error.hpp"
#include "quib/http/cookies.hpp"
#include "quib/http/url.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/recording.hpp"
#include "quib/models/url_placeholders.hpp"
#include "quib/plugin_host/authentication.hpp"
#include "quib/plugins/async.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/send/context.hpp"
#include "quib/send/error.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/tls/tls.hpp"
#include "quib/ws/render.hpp"
#include "quib/ws/url.hpp"
#include "quib/checks/checks.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::ws_ext {
namespace {

namespace asio = boost::asio;
namespace plugin_events_core = ::quib::plugin_events;

spdlog::logger& ws_log() {
  static const auto logger = quib::log::logger("quib_app_client::ws_ext");
  return *logger;
}

AppError websocket_failure(const ws::Error& error) {
  return AppError::wrapped(AppErrorKind::WebsocketError, error.message(), error.debug());
}

// The plugin's own error text ("Auth plugin not found: x"), not the HTTP send's wording.
AppError auth_failure(const plugin_events_core::AuthError& error) {
  const std::string text = error.kind == plugin_events_core::AuthError::Kind::Plugin ? error.text : error.message();
  return AppError::wrapped(AppErrorKind::PluginError, text, error.debug);
}

// Everything the connect reads before it writes, on one pooled connection.
struct Loaded {
  models::WebsocketRequest stored;
  std::vector<models::Environment> environments;
  models::ResolvedRequestSettings settings;
  std::vector<models::ClientCertificate> client_certificates;
  models::WebsocketRequest inheriting;  // with the authentication and headers that apply
  std::string auth_owner_id;            // the record that authentication comes from
};

Result<Loaded> load(const shell::App& app, const std::string& request_id,
                    const std::optional<std::string>& environment_id) {
  auto db = query_manager_db(app);
  if (!db) return std::unexpected(no_connection(db.error()));
  auto stored = get_websocket_request(*db, request_id);
  if (!stored) return std::unexpected(AppError(stored.error()));
  auto environments =
      resolve_environments(*db, stored->workspace_id, view(stored->folder_id), view(environment_id));
  if (!environments) return std::unexpected(AppError(environments.error()));
  auto settings = resolve_settings_for_websocket_request(*db, *stored);
  if (!settings) return std::unexpected(AppError(settings.error()));
  auto record = get_settings(*db);
  if (!record) return std::unexpected(AppError(record.error()));
  // What the request inherits fails as the command library's error, as its own lookups do not.
  auto auth = resolve_auth_for_websocket_request(*db, *stored);
  if (!auth) return std::unexpected(AppError(commands::Error::model(auth.error())));
  auto headers = resolve_headers_for_websocket_request(*db, *stored);
  if (!headers) return std::unexpected(AppError(commands::Error::model(headers.error())));

  Loaded loaded{*stored, std::move(*environments), std::move(*settings),
                std::move(record->client_certificates), *stored, std::move(auth->source_id)};
  loaded.inheriting.authentication_type = std::move(auth->authentication_type);
  loaded.inheriting.authentication = std::move(auth->authentication);
  loaded.inheriting.headers = std::move(*headers);
  return loaded;
}

// The header values of a handshake answer that a cookie store can read: visible ASCII.
std::vector<std::string> set_cookie_values(const ws::HandshakeResponse& response) {
  std::vector<std::string> values;
  for (const auto& header : response.headers) {
    if (header.name != "set-cookie") continue;
    const bool visible = std::ranges::all_of(header.value, [](char c) {
      return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
    if (visible) values.push_back(header.value);
  }
  return values;
}

// The answer's headers as the record keeps them (visible ASCII values only, as they came).
std::vector<models::HttpResponseHeader> response_rows(const ws::HandshakeResponse& response) {
  std::vector<models::HttpResponseHeader> rows;
  for (const auto& header : response.headers) {
    rows.push_back({header.name, header.value});
  }
  return rows;
}

std::optional<http::ParsedUrl> cookie_url(const ws::Url& url) {
  return http::parse_url(ws::websocket_url_to_http(url).text());
}

// A SIGKILL loses at most the run being written (kEventRun, kEventRunBytes) and what waits
// behind it: the stream's 128 (8 MiB), the message its reader holds for room, the frames in
// Beast's read buffer, and the pings and pongs waiting beside the stream; beyond the copy, what
// the sockets' buffers hold (bench/stream_kill_check.sh states the whole bound).

// `write()` on the blocking pool in the streams' turn, whatever the store's other writers hold:
// a write that found no write connection within the pool's wait began nothing and is tried
// again (a run kept whole), never dropped. Gives the write's result, or none once the
// application is gone.
template <class Write>
asio::awaitable<std::optional<std::invoke_result_t<Write&>>> write_in_turn(const shell::WeakApp& weak, Write write) {
  // Not while another stream's run is written: this task waits holding no thread, and what it
  // has not taken holds the reader, whose socket then slows the server.
  auto turn = co_await models_ext::stream_write_turn(weak);
  while (true) {
    auto app = weak.lock();
    if (!app) co_return std::nullopt;
    auto written = co_await shell::run_blocking(app->runtime(), write);
    if (written || !models::is_pool_wait_over(written.error())) co_return written;
    ws_log().info("A websocket recording waits for the store: {}", written.error().message());
  }
}

// Records the events of one connection until its stream ends, then the connection `closed`. A
// run that cannot be written ends the connection, whose record is closed with the error: what
// is stored is the connection's from its start up to a point, never with a range missing. A
// connection whose reading failed (a reset, no close frame, a message past the request's size
// setting) is closed with what ended it, so its record never reads as a close handshake.
asio::awaitable<void> forward_websocket_events(shell::WeakApp weak, models::QueryManager query_manager,
                                               models::WebsocketConnection connected,
                                               std::string request_id, std::string workspace_id,
                                               std::string label, ws::EventStream events,
                                               std::shared_ptr<ForwarderCount> forwarders,
                                               ForwarderCount::Token running,
                                               std::shared_ptr<void> caller_cancel) {
  (void)running;        // held for the task's life
  (void)caller_cancel;  // heard while the connection is recorded
  models::WebsocketStreamRecorder recorder(query_manager, std::move(connected),
                                           std::move(workspace_id), std::move(request_id),
                                           std::move(label));
  const auto report = [](const models::ModelError& error) {
    // A connection the user deleted is meant to stay deleted; nothing to report.
    if (error.kind() == models::ModelErrorKind::ModelNotFound) return;
    ws_log().warn("Failed to record a websocket event: {}", error.message());
  };
  std::optional<std::string> failed;  // what ended the connection: a write that failed, or its reading
  std::size_t most_run_bytes = 0;
  std::size_t stream_held = 0;  // of a stream let go of early
  while (true) {
    auto next = co_await events.next();
    if (!next) break;
    // What came while the last run was written goes in one transaction with this one: a busy
    // socket is recorded in runs, a quiet one's message at once.
    std::vector<models::WebsocketMessage> batch;
    std::size_t run_bytes = next->payload.size();
    batch.push_back(std::move(*next));
    while (batch.size() < kEventRun && run_bytes < kEventRunBytes && events.ready() > 0) {
      auto more = co_await events.next();
      if (!more) break;
      run_bytes += more->payload.size();
      batch.push_back(std::move(*more));
    }
    QUIB_CHECK(batch.size() <= kEventRun);
    most_run_bytes = std::max(most_run_bytes, run_bytes);
    // Not past what the windows have yet to take: a slow window slows the socket.
    co_await models_ext::delivery_room(weak);
    auto recording = write_in_turn(weak, [&] { return recorder.received_run(batch); });
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return;
    if (!*recorded) {
      report(recorded->error());
      if (recorded->error().kind() == models::ModelErrorKind::ModelNotFound) co_return;
      // The socket goes with the stream, and nothing after this run is stored; the record is
      // still closed below, with the error, if it can be.
      failed = recorded->error().message();
      stream_held = events.most_held();
      events = ws::EventStream();
      break;
    }
  }
  if (!failed) failed = events.failure();
  ws_log().info("Websocket connection closed");
  // The reader's warning of a connection that ended without a close frame reaches the windows
  // before the closed record that carries its text: a front end that reads the warning finds it
  // first, as it did when the record could not tell such an end.
  co_await log_lines_sent(weak);
  const std::size_t held = std::max(stream_held, events.most_held()) + most_run_bytes;
  auto ending = write_in_turn(weak, [&] { return recorder.stream_ended(failed); });
  auto ended = co_await std::move(ending);
  auto app = weak.lock();
  if (!ended || !app) co_return;
  if (!*ended) report(ended->error());
  recording_ended(*app, *forwarders, held);
}


constexpr std::string_view kWebSocketSchemes[] = {"ws", "wss"};

// The URL as the handshake takes it: "ws://" when no scheme is given. A scheme of another kind
// (compared byte for byte: "WSS://" is one) is refused naming it, in the words of a send's
// refusal, rather than put behind "ws://" as a host ("ws://http://...") that no lookup finds.
std::expected<std::string, std::string> with_websocket_scheme(std::string url) {
  if (auto wrong = http::scheme_problem(url, kWebSocketSchemes); !wrong.empty()) {
    return std::unexpected(http::redacted_url(url) + ": " + wrong);
  }
  if (url.starts_with("ws://") || url.starts_with("wss://")) return url;
  return "ws://" + url;
}

// Headers the handshake cannot carry are refused by it; a row without a name is left out, as
// the HTTP sender leaves it out.
ws::HeaderMap handshake_headers(const std::vector<models::HttpRequestHeader>& rows) {
  ws::HeaderMap headers;
  for (const auto& header : rows) {
    if (!header.name.empty()) headers.set(header.name, header.value);
  }
  return headers;
}

// The plugin sees the request as rendered: "POST", the URL before anything is added to it, the
// rendered headers in order, no body.
plugin_events_core::AuthInput auth_input(const plugins::PluginContext& context, const Loaded& loaded,
                                         const models::WebsocketRequest& rendered) {
  plugin_events_core::AuthInput auth{context, loaded.auth_owner_id, rendered.authentication_type,
                                     rendered.authentication, "POST", rendered.url, {}, std::nullopt};
  for (const auto& header : rendered.headers) auth.headers.emplace_back(header.name, header.value);
  return auth;
}

// A plugin's header the handshake cannot carry is left out; the others still apply.
void add_auth(plugin_events_core::AuthAdditions additions, ws::HeaderMap& headers, ws::Url& url) {
  for (auto& [name, value] : additions.headers) {
    if (!ws::header_refusal(name, value)) headers.set(std::move(name), std::move(value));
  }
  if (additions.query_parameters) {
    for (const auto& [name, value] : *additions.query_parameters) url.append_query_pair(name, value);
  }
}

// The cookie jar a connect sends from and stores into, when it has one.
struct Cookies {
  std::optional<models::CookieJar> jar;
  std::optional<http::CookieStore> store;
};

void add_cookie_header(const Cookies& cookies, const ws::Url& url, ws::HeaderMap& headers) {
  const auto http_url = cookie_url(url);
  if (!cookies.store || !http_url) return;
  if (auto header = cookies.store->get_cookie_header(*http_url)) {
    ws_log().debug("Adding cookies to the upgrade request for {}", http::redacted_url(url.text()));
    headers.set("cookie", std::move(*header));
  }
}

// The cookies the server set go into the jar, when the settings store them.
Result<void> store_cookies(models::QueryManager& query_manager, Cookies& cookies, const ws::Url& url,
                           const ws::HandshakeResponse& response) {
  const auto set_cookies = set_cookie_values(response);
  const auto http_url = cookie_url(url);
  if (!cookies.jar || set_cookies.empty() || !http_url) return {};
  cookies.store->store_cookies_from_response(*http_url, set_cookies);
  auto stored = send::persist_cookie_jar(query_manager, cookies.jar, cookies.store);
  if (stored) return {};
  if (const auto* model = std::get_if<models::ModelError>(&stored.error().cause())) {
    return std::unexpected(AppError(*model));
  }
  return std::unexpected(AppError::generic(stored.error().message()));
}

ws::HandshakeRequest handshake_request(const ws::Url& url, ws::HeaderMap headers,
                                       const models::ResolvedRequestSettings& settings,
                                       const std::vector<models::ClientCertificate>& certificates) {
  ws::HandshakeRequest handshake;
  handshake.url = url.text();
  handshake.headers = std::move(headers);
  handshake.validate_certificates = settings.validate_certificates.value;
  handshake.client_certificate = tls::find_client_certificate(url.text(), certificates);
  handshake.message_size = settings.request_message_size.value;
  return handshake;
}

// The authentication plugin's additions go into the handshake; the answer is the plugin's error
// when it fails.
asio::awaitable<Result<void>> authenticate(shell::App app, const plugins::PluginContext& context,
                                           const Loaded& loaded, const models::WebsocketRequest& rendered,
                                           ws::HeaderMap& headers, ws::Url& url) {
  auto source = [app]() { return plugins_ext::plugin_manager(app); };
  auto authenticating = plugin_events_core::authenticate(std::move(source), auth_input(context, loaded, rendered));
  auto answered = co_await std::move(authenticating);
  if (!answered) co_return std::unexpected(auth_failure(answered.error()));
  add_auth(std::move(*answered), headers, url);
  co_return Result<void>{};
}

// The jar the connect uses, read when it sends or stores cookies.
asio::awaitable<Result<Cookies>> load_cookies(const shell::Window& window, const std::optional<std::string>& jar_id,
                                              const models::ResolvedRequestSettings& settings) {
  Cookies cookies;
  if (!jar_id || !(settings.send_cookies.value || settings.store_cookies.value)) co_return cookies;
  shell::App app = window.app();
  auto found = co_await on_pool(window, [&] {
    return read_db(app, [&](models::ClientDbReader& db) { return get_cookie_jar(db, *jar_id); });
  });
  if (!found) co_return std::unexpected(std::move(found.error()));
  cookies.jar = std::move(*found);
  cookies.store.emplace(cookies.jar->cookies);
  co_return cookies;
}

// After the handshake, in one go on the pool: the `open` event, the cookies the server set, and
// the connection marked `connected` with the answer's status and headers.
Result<models::WebsocketConnection> record_connected(models::QueryManager& query_manager,
                                                     const models::WebsocketConnection& created,
                                                     const models::WebsocketRequest& rendered, const std::string& label,
                                                     const models::ResolvedRequestSettings& settings, Cookies& cookies,
                                                     const ws::Url& url, const ws::HandshakeResponse& response) {
  auto open = models::record_websocket_open_event(query_manager, created, rendered.id, label);
  if (!open) return std::unexpected(AppError(open.error()));
  if (settings.store_cookies.value) {
    if (auto stored = store_cookies(query_manager, cookies, url, response); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  return lift(models::mark_websocket_connected(query_manager, created, response.status, response_rows(response),
                                               rendered.url, label));
}

}  // namespace

std::shared_ptr<WebsocketService> make_websocket_service(shell::App& app, ws::ManagerOptions options) {
  // A connect's lookup of a host name waits as long as the name server takes: on a lookup
  // thread, so no other connect waits behind it.
  if (!options.lookups) options.lookups = app.runtime().lookups().runner();
  auto service = std::make_shared<WebsocketService>();
  service->manager = std::make_shared<ws::WebsocketManager>(std::move(options));
  return service;
}

void register_websocket_services(shell::App& app) {
  (void)app.manage_shared(make_websocket_service(app));
}

asio::awaitable<std::expected<models::WebsocketConnection, AppError>> close(shell::App app,
                                                                           std::string connection_id,
                                                                           std::string label) {
  models::QueryManager query_manager = query_manager_state(app);
  auto closing = co_await shell::run_blocking(app.runtime(), [&] {
    return lift(models::mark_websocket_closing(query_manager, connection_id, label));
  });
  if (!closing) co_return std::unexpected(std::move(closing.error()));
  auto closed = app.state<WebsocketService>().manager->close(closing->id);
  co_await std::move(closed);
  co_return std::move(*closing);
}

asio::awaitable<std::expected<models::WebsocketConnection, AppError>> connect(
    shell::Window window, std::string request_id, std::optional<std::string> environment_id,
    std::optional<std::string> cookie_jar_id, CallerCancel cancel) {
  shell::App app = window.app();
  const std::string label = window.label();
  models::QueryManager query_manager = query_manager_state(app);
  auto service = app.try_state<WebsocketService>();
  if (!service) app.state<WebsocketService>();  // stops the program, naming it

  auto loaded = co_await on_pool(window, [&] { return load(app, request_id, environment_id); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const auto& settings = loaded->settings;

  // One context for the window's template functions and its authentication call.
  const auto context =
      plugins::PluginContext::create(label, window::workspace_id_from_window(window));
  WindowTemplateCallback callback(app, context, plugins::RenderPurpose::Send);
  auto rendering = ws::render_websocket_request(std::move(loaded->environments), loaded->inheriting,
                                                callback, templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(websocket_failure(rendered.error()));

  auto created = co_await on_pool(window, [&] {
    return lift(
        models::create_websocket_connection(query_manager, rendered->workspace_id, request_id, label));
  });
  if (!created) co_return std::unexpected(std::move(created.error()));
  // From here a cmd_ws_close of the record ends the connect: its handshake stops at once, or
  // never begins, and the record is closed with the handshake's error.
  const ws::Opening opening = service->manager->opening(created->id);
  // The caller's cancel closes it as cmd_ws_close would, from now until its recording ends.
  auto caller_cancel = cancel.while_running([weak = shell::WeakApp(app), id = created->id, label] {
    auto running = weak.lock();
    if (!running) return;
    plugins::async::spawn(running->runtime().executor(), ws_log(), "websocket close " + id,
                          [](shell::App on, std::string closed_id, std::string by) -> asio::awaitable<void> {
                            auto closing = ws_ext::close(on, closed_id, by);
                            auto closed = co_await std::move(closing);
                            if (!closed) {
                              ws_log().warn("Failed to close connection {}: {}", closed_id, closed.error().message());
                            }
                          }(*running, id, label));
  });
  // A handshake that fails leaves the record `closed` with its error: the command answers it. No
  // temporary may stand in a co_await's expression (g++ 12 destroys it twice): pass a named text.
  const auto closed_with = [&](const std::string& error) {
    return on_pool(window, [&query_manager, &created, &label, &error] {
      return lift(models::fail_websocket_connection(query_manager, *created, error, label));
    });
  };

  auto filled = models::apply_path_placeholders(rendered->url, rendered->url_parameters);
  auto addressed = with_websocket_scheme(std::move(filled.url));
  auto url = addressed ? ws::Url::parse(*addressed) : std::unexpected(std::move(addressed.error()));
  if (!url) {
    co_return co_await on_pool(window, [&] {
      return lift(models::reject_websocket_url(query_manager, *created, url.error(), label));
    });
  }
  ws::HeaderMap headers = handshake_headers(rendered->headers);

  if (rendered->authentication_type && *rendered->authentication_type != "none") {
    auto authenticating = authenticate(app, context, *loaded, *rendered, headers, *url);
    auto authenticated = co_await std::move(authenticating);
    if (!authenticated) {
      // The command fails with the plugin's error; the record does not stay `initialized`
      // for ever, it is closed with the same text.
      const std::string text = authenticated.error().message();
      auto stored = co_await closed_with(text);
      if (!stored) ws_log().warn("Failed to close connection {} after its authentication failed", created->id);
      co_return std::unexpected(std::move(authenticated.error()));
    }
  }

  auto loading = load_cookies(window, cookie_jar_id, settings);
  auto cookies = co_await std::move(loading);
  if (!cookies) co_return std::unexpected(std::move(cookies.error()));
  if (settings.send_cookies.value) add_cookie_header(*cookies, *url, headers);

  for (const auto& parameter : filled.remaining) {
    if (parameter.enabled && !parameter.name.empty()) url->append_query_pair(parameter.name, parameter.value);
  }

  auto connecting = service->manager->connect(
      created->id, handshake_request(*url, std::move(headers), settings, loaded->client_certificates));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    const std::string error = connected.error().message();
    co_return co_await closed_with(error);
  }

  // From here a failure closes the socket it leaves behind: nobody would record its events.
  auto recorded = co_await on_pool(window, [&] {
    return record_connected(query_manager, *created, *rendered, label, settings, *cookies, *url, connected->response);
  });
  if (!recorded) {
    auto disconnecting = service->manager->disconnect(created->id);
    co_await std::move(disconnecting);
    co_return std::unexpected(std::move(recorded.error()));
  }

  plugins::async::spawn(app.runtime().executor(), ws_log(), "websocket forwarder " + created->id,
                        forward_websocket_events(shell::WeakApp(app), query_manager, *recorded,
                                                 rendered->id, rendered->workspace_id, label,
                                                 std::move(connected->events), service->forwarders,
                                                 ForwarderCount::enter(service->forwarders),
                                                 std::move(caller_cancel)));
  co_return std::move(*recorded);
}

void stop_connections(const shell::App& app, std::chrono::milliseconds limit) {
  auto service = app.try_state<WebsocketService>();
  if (!service) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto closing = asio::co_spawn(app.runtime().executor(), service->manager->disconnect_all(),
                                asio::use_future);
  if (closing.wait_until(deadline) != std::future_status::ready) return;
  if (!service->forwarders->wait_idle(deadline)) {
    ws_log().warn("{} websocket connections were not recorded as closed before shutdown",
                  service->forwarders->running());
  }
}

}  // namespace quib::app_client::ws_ext
