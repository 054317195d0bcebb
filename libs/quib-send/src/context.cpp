// Loading what a send needs before it runs, and writing the send's cookies back afterwards.
// Every read of one load shares one pooled connection: a send that held two at once could
// deadlock against other sends on a full pool.
#include "quib/send/context.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quib/models/client_db.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/send/log.hpp"

namespace quib::send {
namespace {

// The read connection, or the pool's failure as a models error carrying the pool's own text
// (connect() puts a sentence of its own before it).
std::expected<models::ClientDbReader, models::ModelError> read_connection(
    models::QueryManager& query_manager) {
  auto connection = query_manager.read_pool().get();
  if (!connection) return std::unexpected(models::ModelError::sql_pool_error(connection.error().text));
  return models::ClientDbReader(std::move(*connection));
}

// A cookie's identity within a jar.
bool same_cookie_slot(const models::Cookie& a, const models::Cookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

const models::Cookie* find_slot(const std::vector<models::Cookie>& cookies,
                                const models::Cookie& cookie) {
  auto found = std::ranges::find_if(
      cookies, [&](const models::Cookie& c) { return same_cookie_slot(c, cookie); });
  return found == cookies.end() ? nullptr : &*found;
}

// `stored` with what the send did to `start` to reach `final`: cookies it removed leave,
// cookies it added or changed replace their slot or join at the end; the rest stays.
std::vector<models::Cookie> merge_cookies(std::vector<models::Cookie> stored,
                                          const std::vector<models::Cookie>& start,
                                          const std::vector<models::Cookie>& final) {
  for (const models::Cookie& before : start) {
    if (find_slot(final, before)) continue;
    std::erase_if(stored, [&](const models::Cookie& c) { return same_cookie_slot(c, before); });
  }
  for (const models::Cookie& after : final) {
    const models::Cookie* before = find_slot(start, after);
    if (before && *before == after) continue;
    auto slot = std::ranges::find_if(
        stored, [&](const models::Cookie& c) { return same_cookie_slot(c, after); });
    if (slot == stored.end()) {
      stored.push_back(after);
    } else {
      *slot = after;
    }
  }
  return stored;
}

}  // namespace

std::expected<std::optional<models::CookieJar>, SendError> load_cookie_jar(
    models::QueryManager& query_manager, const std::optional<std::string>& cookie_jar_id) {
  if (!cookie_jar_id) return std::optional<models::CookieJar>();
  auto fail = [](models::ModelError error) {
    return std::unexpected(SendError::model(SendErrorKind::LoadCookieJar, std::move(error)));
  };
  auto db = read_connection(query_manager);
  if (!db) return fail(std::move(db.error()));
  auto jar = get_cookie_jar(*db, *cookie_jar_id);
  if (!jar) return fail(std::move(jar.error()));
  return std::optional<models::CookieJar>(std::move(*jar));
}

std::expected<SendContext, SendError> load_send_context(
    models::QueryManager& query_manager, const models::HttpRequest& request,
    const std::optional<std::string>& environment_id,
    std::optional<std::vector<models::Cookie>> cookies) {
  auto fail = [](SendErrorKind kind, models::ModelError error) {
    return std::unexpected(SendError::model(kind, std::move(error)));
  };
  auto db = read_connection(query_manager);
  if (!db) return fail(SendErrorKind::ResolveEnvironments, std::move(db.error()));
  // One read transaction for all the reads: one snapshot, and the log's read lock taken once
  // rather than for each statement. Rolled back when it goes; it writes nothing.
  auto snapshot = database::Transaction::begin(db->connection(), database::TransactionBehavior::Deferred);
  if (!snapshot) {
    return fail(SendErrorKind::ResolveEnvironments, models::model_error(std::move(snapshot.error())));
  }

  std::optional<std::string_view> folder_id;
  if (request.folder_id) folder_id = *request.folder_id;
  std::optional<std::string_view> selected;
  if (environment_id) selected = *environment_id;
  auto environments = resolve_environments(*db, request.workspace_id, folder_id, selected);
  if (!environments) return fail(SendErrorKind::ResolveEnvironments, std::move(environments.error()));

  auto auth = resolve_auth_for_http_request(*db, request);
  if (!auth) return fail(SendErrorKind::ResolveRequestInheritance, std::move(auth.error()));
  auto headers = resolve_headers_for_http_request(*db, request);
  if (!headers) return fail(SendErrorKind::ResolveRequestInheritance, std::move(headers.error()));

  auto workspace = get_workspace(*db, request.workspace_id);
  if (!workspace) return fail(SendErrorKind::LoadWorkspace, std::move(workspace.error()));
  // Only a row that does not read fails here; a missing row gives the defaults.
  auto settings = get_settings(*db);
  if (!settings) return fail(SendErrorKind::ResolveRequestInheritance, std::move(settings.error()));
  auto resolved = resolve_settings_for_http_request(*db, request);
  if (!resolved) return fail(SendErrorKind::ResolveRequestInheritance, std::move(resolved.error()));

  SendContext context;
  context.request = request;
  context.request.authentication_type = std::move(auth->authentication_type);
  context.request.authentication = std::move(auth->authentication);
  context.request.headers = std::move(*headers);
  context.auth_context_id = std::move(auth->source_id);
  context.environments = std::move(*environments);
  context.resolved_settings = std::move(*resolved);
  context.dns_overrides = std::move(workspace->setting_dns_overrides);
  context.client_certificates = std::move(settings->client_certificates);
  context.proxy = proxy_setting(settings->proxy);
  if (cookies) context.cookie_store.emplace(std::move(*cookies));
  return context;
}

http::HttpConnectionProxySetting proxy_setting(const std::optional<models::ProxySetting>& proxy) {
  if (!proxy) return http::ProxySystem{};
  const auto* enabled = std::get_if<models::ProxySettingEnabled>(&*proxy);
  if (!enabled) return http::ProxyDisabled{};
  // An enabled proxy switched off falls back to the system's, not to none.
  if (enabled->disabled) return http::ProxySystem{};
  std::optional<http::ProxyAuth> auth;
  if (enabled->auth) auth = http::ProxyAuth{enabled->auth->user, enabled->auth->password};
  return http::ProxyEnabled{enabled->http, enabled->https, enabled->bypass, std::move(auth)};
}

std::int32_t elapsed_millis(Clock::time_point start, Clock::time_point now) {
  if (now <= start) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  return millis >= kMax ? kMax : static_cast<std::int32_t>(millis);
}

bool cookie_jar_changed(const std::optional<models::CookieJar>& jar,
                        const std::optional<http::CookieStore>& store) {
  return jar && store && store->get_all_cookies() != jar->cookies;
}

std::expected<void, SendError> persist_cookie_jar(models::QueryManager& query_manager,
                                                  std::optional<models::CookieJar>& jar,
                                                  const std::optional<http::CookieStore>& store) {
  if (!cookie_jar_changed(jar, store)) return {};
  const std::vector<models::Cookie> final = store->get_all_cookies();

  // Re-read inside the write: another send through the same jar may have stored its cookies
  // since this one started, and writing this send's list over them would lose them.
  auto written = query_manager.with_tx(
      [&](models::ClientDb& db) -> std::expected<std::optional<models::CookieJar>, models::ModelError> {
        auto current = db.db().find_optional<models::CookieJar>(models::RecordKind::id_column, jar->id);
        if (!current) return std::unexpected(std::move(current.error()));
        // Deleted while the send ran: writing it back would bring it back.
        if (!*current) return std::optional<models::CookieJar>();
        models::CookieJar next = std::move(**current);
        std::vector<models::Cookie> cookies = next.cookies == jar->cookies
                                                  ? final
                                                  : merge_cookies(next.cookies, jar->cookies, final);
        if (cookies == next.cookies) return std::optional<models::CookieJar>(std::move(next));
        next.cookies = std::move(cookies);
        auto stored = upsert_cookie_jar(db, next, models::UpdateSourceBackground{});
        if (!stored) return std::unexpected(std::move(stored.error()));
        return std::optional<models::CookieJar>(std::move(next));
      });
  if (!written) {
    return std::unexpected(SendError::model(SendErrorKind::PersistCookieJar, std::move(written.error())));
  }
  if (!*written) {
    log().info("Cookie jar {} was deleted during the send; its cookies are not stored", jar->id);
    return {};
  }
  jar->cookies = std::move((*written)->cookies);
  return {};
}

}  // namespace quib::send
