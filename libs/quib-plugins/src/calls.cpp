// The calls into plugins: imports, authentication schemes and template functions. Each sends one
// request through the manager's waiting calls and reads the replies; nothing is cached.
#include <algorithm>

#include <fmt/format.h>

#include "quib/codec/codec.hpp"
#include "quib/http/text.hpp"
#include "quib/plugins/log.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/native_function_definitions.hpp"

namespace quib::plugins {
namespace {

namespace asio = boost::asio;

// Turns protocol replies into results for the callers of PluginManager. The coroutines here share
// one path: build a payload, send it to one plugin or to many, wait up to a time limit, then pick
// the result by the payload type of the replies. A failure to send or wait ends a call before any
// reply is read. Authentication first lists the schemes to find the plugin to ask, while filters
// find theirs by name. The two helpers below return pointers into their arguments, or null when
// nothing matches.
template <class Variant>
const auto* body_of(const InternalEvent& event) {
  const auto* variant = std::get_if<Variant>(&event.payload);
  return variant ? &variant->value : nullptr;
}

const PluginHandle* handle_with_ref_id(const std::vector<PluginHandle>& plugins, std::string_view ref_id) {
  for (const auto& plugin : plugins) {
    if (plugin.ref_id() == ref_id) return &plugin;
  }
  return nullptr;
}

}  // namespace

// Only scalars convert. Integers become doubles, so beyond 2^53 neighbouring values merge:
// 9007199254740993 turns into 9007199254740992. Arrays and objects give an error that shows the
// value, as in "Unsupported JSON primitive type Array [Bool(true)]".
std::expected<JsonPrimitive, std::string> json_primitive_from_value(const codec::Json& value) {
  switch (value.type()) {
    case codec::Json::value_t::null: return null_primitive();
    case codec::Json::value_t::boolean: return primitive(value.get<bool>());
    case codec::Json::value_t::number_integer: return primitive(static_cast<double>(value.get<std::int64_t>()));
    case codec::Json::value_t::number_unsigned: return primitive(static_cast<double>(value.get<std::uint64_t>()));
    case codec::Json::value_t::number_float: return primitive(value.get<double>());
    case codec::Json::value_t::string: return primitive(value.get<std::string>());
    default: break;
  }
  std::string shown;
  JsonValueCodec::write_debug(shown, value);
  return std::unexpected("Unsupported JSON primitive type " + shown);
}

asio::awaitable<std::expected<ImportResponse, Error>> PluginManager::import_data(
    PluginContext context, ImportRequest request) const {
  // A file's bytes travel once, in base64: the runtime gives the importers their text back.
  if (request.source && std::holds_alternative<ImportFileSourceFile>(*request.source)) {
    // Only a file source drops its content; with no source, or one of another kind, the content is
    // sent as it came.
    std::string().swap(request.content);  // an assignment would keep the file's capacity
  }
  // Moved, not copied: the file's base64 may be tens of megabytes.
  auto asking = send_and_wait(context, make_payload(payload::ImportRequest{std::move(request)}), kImportTimeout);
  // The call is stored in a local and awaited in a second statement, the same pattern as in
  // on_blocking, which keeps temporaries out of the co_await expression.
  auto replies = co_await std::move(asking);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  // Errors are collected but not returned yet, because one plugin's failure must not hide
  // another's successful import.
  std::vector<std::string> errors;
  for (const auto& reply : *replies) {
    if (const auto* error = body_of<payload::ErrorResponse>(reply)) errors.push_back(error->error);
  }
  // The first import in reply order wins, and any errors gathered are then dropped.
  for (auto& reply : *replies) {
    if (auto* imported = std::get_if<payload::ImportResponse>(&reply.payload)) {
      co_return std::move(imported->value);
    }
  }
  // With no import, the errors are joined: "bad header" and "no rows" become "bad header; no
  // rows". Without errors either, no plugin recognised the input.
  if (!errors.empty()) co_return std::unexpected(Error::plugin(fmt::format("{}", fmt::join(errors, "; "))));
  co_return std::unexpected(Error::plugin("No importers found for this input"));
}

asio::awaitable<std::expected<std::vector<AuthenticationSummary>, Error>>
PluginManager::get_http_authentication_summaries(PluginContext context) const {
  // This local copy serves both the sending and the lookup of the replies, so a change to the
  // manager's plugin list during the wait cannot upset the matching. It also keeps the pointers
  // from handle_with_ref_id valid.
  const std::vector<PluginHandle> asked = plugins();
  auto asking = send_to_plugins_and_wait(
      context, make_payload(payload::GetHttpAuthenticationSummaryRequest{}), asked, kSummaryTimeout);
  auto replies = co_await std::move(asking);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  std::vector<AuthenticationSummary> summaries;
  for (const auto& reply : *replies) {
    const auto* summary = body_of<payload::GetHttpAuthenticationSummaryResponse>(reply);
    // Replies of other kinds, errors included, are skipped, so a plugin that fails is simply
    // absent from the list.
    if (!summary) continue;
    // The scheme belongs to the plugin that answered this request (the reply is attributed to
    // it), so the values reach only that plugin.
    const PluginHandle* plugin = handle_with_ref_id(asked, reply.plugin_ref_id);
    // One summary that matches no plugin asked fails the whole listing; the summaries already
    // gathered are discarded.
    if (!plugin) co_return std::unexpected(Error::plugin_not_found(reply.plugin_ref_id));
    summaries.push_back({*plugin, *summary});
  }
  co_return summaries;
}

// Builds the message for an unknown scheme. The names are views into summaries, which therefore
// has to stay alive and unchanged until they have been copied into the text.
Error auth_plugin_not_found(std::string_view scheme, const std::vector<AuthenticationSummary>& summaries) {
  // In name order: the plugins answer in the order their workers do, which varies.
  std::vector<std::string_view> names;
  for (const auto& summary : summaries) names.push_back(summary.summary.name);
  std::ranges::sort(names);
  std::string known;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "and", the others with commas. For basic, bearer and oauth2: i
    // = 1 adds ", ", then i = 2 adds " and ", giving "basic, bearer and oauth2". A single name
    // gets no separator.
    if (i > 0) known += i + 1 == names.size() ? " and " : ", ";
    known += names[i];
  }
  std::string text(scheme);
  text += known.empty() ? ". No plugin provides an authentication type"
                        : ". The authentication types the plugins provide are " + known;
  return Error::wrapped(ErrorKind::AuthPluginNotFound, std::move(text), codec::to_debug(std::string(scheme)));
}

asio::awaitable<std::expected<CallHttpAuthenticationResponse, Error>> PluginManager::call_http_authentication(
    PluginContext context, std::string scheme, CallHttpAuthenticationRequest request) const {
  // Checked before any plugin is contacted. Only a boolean true disables the scheme; the string
  // "true" or the number 1 is ignored here and the call goes on.
  if (auto disabled = request.values.find("disabled"); disabled != request.values.end()) {
    const auto* flag = std::get_if<Tagged<"boolean", bool>>(&disabled->second);
    if (flag && flag->value) {
      manager_log().info("Not applying disabled auth {}", scheme);
      // Disabled authentication counts as success with an empty response, so the caller needs no
      // special case.
      co_return CallHttpAuthenticationResponse{};
    }
  }
  auto listing = get_http_authentication_summaries(context);
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return std::unexpected(std::move(summaries.error()));
  // Points into summaries, which has to stay untouched until the request is sent. If two plugins
  // offer the same scheme name, the one whose reply came first is chosen.
  const AuthenticationSummary* chosen = nullptr;
  for (const auto& entry : *summaries) {
    if (entry.summary.name == scheme) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) co_return std::unexpected(auth_plugin_not_found(scheme, *summaries));
  // Only the chosen plugin receives the request, and with it the user's values.
  auto asking = send_to_plugin_and_wait(
      context, chosen->plugin, make_payload(payload::CallHttpAuthenticationRequest{std::move(request)}),
      kAuthenticationTimeout);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* applied = std::get_if<payload::CallHttpAuthenticationResponse>(&reply->payload)) {
    co_return std::move(applied->value);
  }
  if (const auto* error = body_of<payload::ErrorResponse>(*reply)) co_return std::unexpected(Error::plugin(error->error));
  if (std::holds_alternative<payload::EmptyResponse>(reply->payload)) {
    co_return std::unexpected(Error::plugin("Auth plugin returned empty"));
  }
  co_return std::unexpected(
      Error::plugin(fmt::format("Auth plugin returned invalid event {}", debug_form(reply->payload))));
}

asio::awaitable<std::expected<std::vector<GetTemplateFunctionSummaryResponse>, Error>>
PluginManager::get_template_function_summaries(PluginContext context) const {
  auto asking = send_and_wait(context, make_payload(payload::GetTemplateFunctionSummaryRequest{}),
                              kSummaryTimeout);
  auto replies = co_await std::move(asking);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  std::vector<GetTemplateFunctionSummaryResponse> summaries;
  for (const auto& reply : *replies) {
    if (const auto* summary = body_of<payload::GetTemplateFunctionSummaryResponse>(reply)) {
      summaries.push_back(*summary);
      // Named by the plugin that was asked, not by what its reply claims.
      summaries.back().plugin_ref_id = reply.plugin_ref_id;
    }
  }
  // The built-in functions are added last, under a reserved id in place of a plugin's, so a
  // successful result has at least this entry.
  summaries.push_back({native_function_definitions(), "__NATIVE__"});
  co_return summaries;
}

asio::awaitable<std::expected<std::string, std::string>> PluginManager::call_template_function(
    PluginContext context, std::string name, ValuesMap values, RenderPurpose purpose) const {
  // Every plugin is asked in one round, whichever offers the function: a plugin may change its
  // functions at any time, so only its answer of the moment tells.
  CallTemplateFunctionRequest request{name, {purpose, std::move(values)}};
  // The request took a copy of name, since the message at the end still needs it, while the values
  // are moved.
  auto calling = send_and_wait(context, make_payload(payload::CallTemplateFunctionRequest{std::move(request)}),
                               kTemplateFunctionTimeout);
  auto replies = co_await std::move(calling);
  if (!replies) {
    co_return std::unexpected(fmt::format("Failed to call template function {}", replies.error().message()));
  }
  // The first reply with something to say, in the order they came; an empty one is a plugin
  // without the function.
  for (auto& reply : *replies) {
    // Whichever comes first decides, error or result. For the replies empty, error "x", result
    // "y", the outcome is the error "x", and "y" is not looked at.
    if (const auto* error = body_of<payload::ErrorResponse>(reply)) co_return std::unexpected(error->error);
    if (auto* called = std::get_if<payload::CallTemplateFunctionResponse>(&reply.payload)) {
      // An error inside the response takes precedence over a value beside it.
      if (called->value.error) co_return std::unexpected(std::move(*called->value.error));
      // A response without a value means the function ran and gave nothing: the result is an empty
      // string, not the "not found" error.
      co_return std::move(called->value.value).value_or(std::string());
    }
  }
  co_return std::unexpected(fmt::format("Template function {}(\u2026) not found ", name));
}

std::string_view filter_plugin_name(std::string_view content_type) {
  // No character outside ASCII lower-cases to a letter of "xml" or "html".
  const std::string lower = http::text::lower(content_type);
  // A substring test, so parameters and compound types match too: "application/xhtml+xml;
  // charset=utf-8" selects XPath. Everything else, an empty content type included, selects
  // JSONPath.
  const bool markup = lower.find("xml") != std::string::npos || lower.find("html") != std::string::npos;
  return markup ? "@quib/filter-xpath" : "@quib/filter-jsonpath";
}

asio::awaitable<std::expected<FilterResponse, Error>> PluginManager::run_filter(
    PluginContext context, std::string filter, std::string content, std::string content_type) const {
  // The view refers to a string literal, not to content_type, so it remains valid across the
  // co_await.
  const std::string_view name = filter_plugin_name(content_type);
  auto plugin = get_plugin_by_name(name);
  if (!plugin) co_return std::unexpected(Error::plugin_not_found(std::string(name)));
  // The content type has done its work by choosing the plugin; only the content and the filter
  // expression are sent.
  auto asking = send_to_plugin_and_wait(
      context, *plugin, make_payload(payload::FilterRequest{{std::move(content), std::move(filter)}}),
      kFilterTimeout);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* filtered = std::get_if<payload::FilterResponse>(&reply->payload)) co_return std::move(filtered->value);
  if (std::holds_alternative<payload::EmptyResponse>(reply->payload)) {
    co_return std::unexpected(Error::plugin("Filter returned empty"));
  }
  // Any other payload, an ErrorResponse included, is reported through its debug form.
  co_return std::unexpected(
      Error::plugin(fmt::format("Filter plugin returned an unexpected event {}", debug_form(reply->payload))));
}

}  // namespace quib::plugins
