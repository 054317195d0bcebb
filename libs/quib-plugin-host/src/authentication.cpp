// Authentication through plugins: the values checked and converted, the plugin asked through the
// manager, and for HTTP sends the additions put on the request, raced against the send's cancel.
#include "quib/plugin_host/authentication.hpp"

#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/codec/utf8.hpp"
#include "quib/plugin_host/auth_hook.hpp"
#include "quib/plugins/async.hpp"
#include "quib/plugins/log.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/send/wire.hpp"

namespace quib::plugin_events {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRequestCanceled = "Request canceled";
// How often a running step looks at the send's cancel flag, which has no wake-up of its own.
constexpr std::chrono::milliseconds kCancelPoll{20};

// Asked in both authenticate and PluginAuthHook::apply; in the hook it spares a send without
// authentication the copy of its headers and body.
bool asks_no_plugin(const std::optional<std::string>& scheme) { return !scheme || *scheme == "none"; }

// Only the boolean true switches authentication off. A missing entry, a false, or a value of
// another type such as the string "true" leaves it on, because get_if gives null for a different
// alternative.
bool disabled(const plugins::ValuesMap& values) {
  auto found = values.find("disabled");
  if (found == values.end()) return false;
  const auto* flag = std::get_if<plugins::Tagged<"boolean", bool>>(&found->second);
  return flag && flag->value;
}

AuthError plugin_failure(const plugins::Error& error) {
  return AuthError{AuthError::Kind::Plugin, error.message(), error.debug()};
}

// Finishes only when the signal is set, so it is useful only as one side of a race. The flag is
// read before the first wait, so a signal already set ends it without delay; otherwise it is
// noticed up to about 20 ms late.
asio::awaitable<void> until_canceled(send::CancelReceiver cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!cancel.is_canceled()) {
    timer.expires_after(kCancelPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The step as the HTTP send words its failures.
using Step = std::expected<AuthAdditions, std::string>;

// Starts nothing by itself: the wrapped step runs only when this coroutine is awaited.
asio::awaitable<Step> worded(asio::awaitable<std::expected<AuthAdditions, AuthError>> step) {
  auto result = co_await std::move(step);
  if (!result) co_return std::unexpected(result.error().message());
  co_return std::move(*result);
}

asio::awaitable<Step> race_cancel(asio::awaitable<Step> step, send::CancelReceiver cancel) {
  // The lambda takes its inputs as parameters, not captures, so they are stored in the coroutine's
  // own frame and stay alive while it is suspended.
  auto race = [](asio::awaitable<Step> work, send::CancelReceiver signal) -> asio::awaitable<Step> {
    using namespace asio::experimental::awaitable_operators;
    // The operator ends with whichever side finishes first and cancels the other. A step that
    // fails does so through its returned value, which counts as finishing, so a plugin error also
    // ends the race.
    auto either = std::move(work) || until_canceled(std::move(signal));
    auto first = co_await std::move(either);
    // Index 0 is the authentication step and index 1 the cancel watcher, following their order
    // around the operator.
    if (first.index() == 1) co_return std::unexpected(std::string(kRequestCanceled));
    co_return std::move(std::get<0>(first));
  };
  auto raced = plugins::async::on_strand(race(std::move(step), std::move(cancel)));
  auto result = co_await std::move(raced);
  co_return result;
}

}  // namespace

std::string AuthError::message() const {
  return (kind == Kind::Values ? "Failed to parse auth values: " : "Failed to apply authentication plugin: ") + text;
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // If the digest fails the result is an empty string, so the 32 digits hold only on success.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(size * 2);
  // Two digits per byte keep the leading zero: 10 becomes "0a", and the 16 bytes of an MD5 give 32
  // digits.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<std::string> auth_body(const std::optional<http::SendableBody>& body) {
  if (!body) return std::nullopt;
  const auto* bytes = std::get_if<http::BytesBody>(&*body);
  if (!bytes || !bytes->bytes) return std::nullopt;
  // The size is tested first, so an oversized body is not scanned for UTF-8. A body of exactly
  // kMaxAuthBody bytes still passes.
  if (bytes->bytes->size() > kMaxAuthBody || !codec::is_utf8(*bytes->bytes)) return std::nullopt;
  return *bytes->bytes;
}

// Both parameters are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries may be gone.
asio::awaitable<std::expected<AuthAdditions, AuthError>> authenticate(PluginManagerSource manager,
                                                                      AuthInput input) {
  // Comes before the values are converted, so malformed values do no harm when no scheme is
  // chosen.
  if (asks_no_plugin(input.scheme)) co_return AuthAdditions{};
  auto values = plugins::deserialize_values_map_from_value(codec::Json(input.values));
  if (!values) {
    const std::string reader = values.error().message();
    co_return std::unexpected(AuthError{AuthError::Kind::Values, reader, reader});
  }
  // Switched off: the request goes out without it, and the runtime is not even awaited.
  if (disabled(*values)) {
    plugins::manager_log().info("Not applying disabled auth {}", *input.scheme);
    co_return AuthAdditions{};
  }
  // The values have been converted by now, so a bad one is reported without waiting for the
  // manager.
  auto waiting = manager();
  auto ready = co_await std::move(waiting);
  if (!ready) co_return std::unexpected(plugin_failure(ready.error()));

  plugins::CallHttpAuthenticationRequest request;
  // The plugin receives the digest and not the record's id; the same record gives the same context
  // id on each send.
  request.context_id = md5_hex(input.auth_context_id);
  request.values = std::move(*values);
  request.method = std::move(input.method);
  request.url = std::move(input.url);
  for (auto& [name, value] : input.headers) request.headers.push_back({std::move(name), std::move(value)});
  request.body = std::move(input.body);
  auto calling = ready->call_http_authentication(std::move(input.context), *input.scheme, std::move(request));
  auto applied = co_await std::move(calling);
  if (!applied) co_return std::unexpected(plugin_failure(applied.error()));

  AuthAdditions additions;
  if (applied->set_headers) {
    for (auto& header : *applied->set_headers) additions.headers.emplace_back(std::move(header.name), std::move(header.value));
  }
  if (applied->set_query_parameters) {
    // Created before the loop so that an empty list from the plugin stays present and distinct
    // from no list.
    additions.query_parameters.emplace();
    for (auto& pair : *applied->set_query_parameters) {
      additions.query_parameters->emplace_back(std::move(pair.name), std::move(pair.value));
    }
  }
  co_return additions;
}

// The arguments are references used across suspension points, so the caller must keep them alive
// until the step completes.
asio::awaitable<std::expected<void, std::string>> PluginAuthHook::apply(const models::HttpRequest& rendered,
                                                                        const std::string& auth_context_id,
                                                                        http::SendableHttpRequest& request) {
  if (cancel_ && cancel_->is_canceled()) co_return std::unexpected(std::string(kRequestCanceled));
  if (asks_no_plugin(rendered.authentication_type)) co_return std::expected<void, std::string>{};
  // Method and URL come from the outgoing request, the scheme and values from the rendered one.
  // They are copied, not moved, since the request must be intact if the step fails or is
  // cancelled.
  AuthInput input{context_,       auth_context_id, rendered.authentication_type, rendered.authentication,
                  request.method, request.url,     {},                           auth_body(request.body)};
  input.headers.assign(request.headers.begin(), request.headers.end());
  auto step = worded(authenticate(manager_, std::move(input)));
  Step result;
  if (cancel_) {
    auto racing = race_cancel(std::move(step), *cancel_);
    result = co_await std::move(racing);
  } else {
    result = co_await std::move(step);
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The request changes only once the plugin has answered, and not for a send cancelled meanwhile.
  if (cancel_ && cancel_->is_canceled()) co_return std::unexpected(std::string(kRequestCanceled));
  for (auto& [name, value] : result->headers) request.insert_header(std::move(name), std::move(value));
  if (result->query_parameters) {
    request.url = send::append_query_params(std::move(request.url), std::move(*result->query_parameters));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace quib::plugin_events
