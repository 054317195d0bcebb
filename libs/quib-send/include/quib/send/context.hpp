// What a send loads before it runs and what it writes besides its response record: the cookie
// jar, the send context (request with inherited headers and authentication, environment chain,
// resolved settings, connection choices, cookie store), the cookie jar write-back and the
// storage of an in-memory request body. All synchronous: the caller runs them where blocking is
// allowed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/http/client.hpp"
#include "quib/http/cookies.hpp"
#include "quib/models/change.hpp"
#include "quib/models/cookie_jar.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/init.hpp"
#include "quib/models/resolved_settings.hpp"
#include "quib/models/settings.hpp"
#include "quib/send/error.hpp"

namespace quib::send {

using Clock = std::chrono::steady_clock;

struct SendContext {
  // The request with `authenticationType`, `authentication` and `headers` replaced by the
  // inherited ones; every other field its own.
  models::HttpRequest request;
  // The id of the request, folder or workspace whose authentication applies.
  std::string auth_context_id;
  std::vector<models::Environment> environments;  // nearest first
  models::ResolvedRequestSettings resolved_settings;
  std::vector<models::DnsOverride> dns_overrides;
  std::vector<models::ClientCertificate> client_certificates;
  http::HttpConnectionProxySetting proxy = http::ProxySystem{};
  std::optional<http::CookieStore> cookie_store;
};

// Where a persisted send writes. Copies of the managers share their pools.
struct PersistenceContext {
  models::UpdateSource source;
  models::QueryManager query_manager;
  models::BlobManager blob_manager;
  std::filesystem::path response_dir;  // the `responses` directory; created when missing
};

// No id: none, without touching the database. A jar that does not read is LoadCookieJar.
[[nodiscard]] std::expected<std::optional<models::CookieJar>, SendError> load_cookie_jar(
    models::QueryManager& query_manager, const std::optional<std::string>& cookie_jar_id);

// Everything a send needs, read on one pooled connection. `cookies` (a copy of the chosen jar's
// cookies) gives the cookie store; none gives no store.
[[nodiscard]] std::expected<SendContext, SendError> load_send_context(
    models::QueryManager& query_manager, const models::HttpRequest& request,
    const std::optional<std::string>& environment_id,
    std::optional<std::vector<models::Cookie>> cookies);

// `Settings.proxy` as the connection manager takes it: absent or an enabled proxy marked
// disabled is the system's proxy; `disabled` is no proxy.
http::HttpConnectionProxySetting proxy_setting(const std::optional<models::ProxySetting>& proxy);

// Whole milliseconds from `start` to `now`, saturated at the 32-bit maximum.
std::int32_t elapsed_millis(Clock::time_point start, Clock::time_point now = Clock::now());

// Whether the send changed the jar's cookies (both present), that is whether persist_cookie_jar
// has anything to write: without a change a caller need not move to a thread that may block.
[[nodiscard]] bool cookie_jar_changed(const std::optional<models::CookieJar>& jar,
                                      const std::optional<http::CookieStore>& store);

// Writes the cookies the send changed back into the jar, under the `background` source. `jar`
// holds the cookies the send started from; the write merges the send's changes (added, changed
// and removed cookies) into the jar as stored now, so concurrent sends through one jar keep each
// other's cookies. Nothing is written when the send changed nothing, nor into a jar deleted
// meanwhile. Either absent: no-op.
[[nodiscard]] std::expected<void, SendError> persist_cookie_jar(
    models::QueryManager& query_manager, std::optional<models::CookieJar>& jar,
    const std::optional<http::CookieStore>& store);

// Stores `body` under `body_id` as chunks of at most 1048576 bytes in one blob transaction. An
// empty body stores nothing. The error is the models error's text.
[[nodiscard]] std::expected<void, std::string> store_request_body(models::BlobManager& blobs,
                                                                  std::string_view body_id,
                                                                  std::string_view body);

}  // namespace quib::send
