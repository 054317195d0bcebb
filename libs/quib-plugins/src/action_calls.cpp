// Running a plugin's action, and the forms plugins describe: a template function's definition
// and an authentication scheme's inputs and actions, asked with the rendered form values. The
// summaries are asked afresh on every call; nothing is cached.

#include <fmt/format.h>

#include "quib/digest/digest.hpp"
#include "quib/plugins/log.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::plugins {
namespace {

namespace asio = boost::asio;

// Returns a pointer into `event`, or null when its payload holds another kind. The pointer
// borrows, so the event must outlive its use; the callers below read the error text while `reply`
// is still a local of their coroutine.
template <class Variant>
const auto* reply_body(const InternalEvent& event) {
  const auto* variant = std::get_if<Variant>(&event.payload);
  return variant ? &variant->value : nullptr;
}

}  // namespace

// The id depends on the model id alone, so the requests for a form's inputs and the later call of
// one of its actions carry the same context id when made for the same model.
std::string form_context_id(std::string_view model_id) {
  return digest::hex_digest(model_id, digest::Algorithm::md5);
}

// One-way: the lookup by ref id and the enabled check come first, then the event is queued. The
// parameters are taken by value because a coroutine keeps them in its frame, where they stay valid
// across each suspension.
asio::awaitable<std::expected<void, Error>> PluginManager::call_action(PluginContext context, std::string ref_id,
                                                                        InternalEventPayload payload) const {
  auto plugin = get_plugin_by_ref_id(ref_id);
  if (!plugin) co_return std::unexpected(Error::plugin_not_found(std::move(ref_id)));
  // A plugin the user switched off does nothing on its behalf, whatever the front end names.
  if (!plugin->enabled()) {
    co_return std::unexpected(Error::plugin(fmt::format("Plugin {} is disabled", plugin->metadata().name)));
  }
  // The event is built without a reply id and no reply is awaited. Success therefore means only
  // that the event was queued toward the runtime; a failure inside the plugin's action does not
  // show up in this result.
  auto sending = plugin->send(plugin->build_event(context, payload));
  auto sent = co_await std::move(sending);
  co_return sent;
}

// Works in two rounds: list the functions to find which plugin owns `name`, then ask that plugin
// for the form with the current values. Either round can fail, and its error is passed on
// unchanged.
asio::awaitable<std::expected<GetTemplateFunctionConfigResponse, Error>> PluginManager::get_template_function_config(
    PluginContext context, std::string model_id, std::string name, ValuesMap values) const {
  auto listing = get_template_function_summaries(context);
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return std::unexpected(std::move(summaries.error()));
  // Both pointers borrow from `summaries`, which must stay alive and unmodified until the last use
  // of `function` and `entry` below. `entry` also serves as the found flag.
  const GetTemplateFunctionSummaryResponse* entry = nullptr;
  const TemplateFunction* function = nullptr;
  // The first match in listing order wins. If the first and third summaries both offer `hash`, the
  // first one's plugin is asked and the third is never looked at.
  for (const auto& summary : *summaries) {
    for (const auto& candidate : summary.functions) {
      if (candidate.name == name) {
        entry = &summary;
        function = &candidate;
        break;
      }
    }
    // The inner `break` leaves only one summary's functions; this one ends the outer loop, so a
    // later summary cannot replace the match.
    if (entry) break;
  }
  if (!entry) co_return std::unexpected(Error::plugin_not_found(std::move(name)));
  auto plugin = get_plugin_by_ref_id(entry->plugin_ref_id);
  // No plugin by that id: the core's own entry, answered from its definition.
  if (!plugin) co_return GetTemplateFunctionConfigResponse{*function, entry->plugin_ref_id};

  // `name` and `values` are moved out here, so neither may be read after this line. The search
  // above had to finish with `name` first.
  GetTemplateFunctionConfigRequest request{form_context_id(model_id), std::move(name), std::move(values)};
  auto asking = send_to_plugin_and_wait(context, *plugin,
                                        make_payload(payload::GetTemplateFunctionConfigRequest{std::move(request)}),
                                        kSummaryTimeout);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply is sorted by payload kind: the form, the plugin's own error text, an empty answer,
  // then anything else. The pointer is non-const here, unlike the one `reply_body` gives, so that
  // the form can be moved out instead of copied.
  if (auto* config = std::get_if<payload::GetTemplateFunctionConfigResponse>(&reply->payload)) {
    co_return std::move(config->value);
  }
  if (const auto* error = reply_body<payload::ErrorResponse>(*reply)) co_return std::unexpected(Error::plugin(error->error));
  if (std::holds_alternative<payload::EmptyResponse>(reply->payload)) {
    co_return std::unexpected(Error::plugin("Template function plugin returned empty"));
  }
  // An unexpected kind is reported with its debug form, so the message shows what the plugin
  // really sent.
  co_return std::unexpected(
      Error::plugin(fmt::format("Template function plugin returned invalid event {}", debug_form(reply->payload))));
}

namespace {

// The plugin of the first summary that names the scheme exactly.
asio::awaitable<std::expected<PluginHandle, Error>> scheme_plugin(const PluginManager& manager,
                                                                  const PluginContext& context,
                                                                  const std::string& auth_name) {
  // `context` and `auth_name` are held by reference across this wait. That holds because both
  // callers await this coroutine at once and keep the referenced parameters in their own frames.
  auto listing = manager.get_http_authentication_summaries(context);
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return std::unexpected(std::move(summaries.error()));
  // The entries are non-const so that the matching handle can be moved out; the rest of the
  // listing is dropped on return.
  for (auto& entry : *summaries) {
    if (entry.summary.name == auth_name) co_return std::move(entry.plugin);
  }
  co_return std::unexpected(Error::plugin_not_found(auth_name));
}

}  // namespace

asio::awaitable<std::expected<GetHttpAuthenticationConfigResponse, Error>>
PluginManager::get_http_authentication_config(PluginContext context, std::string model_id, std::string auth_name,
                                              ValuesMap values) const {
  // `none` gets a fixed answer before any listing, so no plugin is asked for it. Every other name
  // has to be found among the plugins' schemes.
  if (auth_name == "none") co_return GetHttpAuthenticationConfigResponse{{}, "auth-none", std::nullopt};
  auto finding = scheme_plugin(*this, context, auth_name);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  GetHttpAuthenticationConfigRequest request{form_context_id(model_id), std::move(values)};
  auto asking = send_to_plugin_and_wait(
      context, *plugin, make_payload(payload::GetHttpAuthenticationConfigRequest{std::move(request)}),
      kSummaryTimeout);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* config = std::get_if<payload::GetHttpAuthenticationConfigResponse>(&reply->payload)) {
    co_return std::move(config->value);
  }
  if (const auto* error = reply_body<payload::ErrorResponse>(*reply)) co_return std::unexpected(Error::plugin(error->error));
  if (std::holds_alternative<payload::EmptyResponse>(reply->payload)) {
    co_return std::unexpected(Error::plugin("Auth plugin returned empty"));
  }
  co_return std::unexpected(
      Error::plugin(fmt::format("Auth plugin returned invalid event {}", debug_form(reply->payload))));
}

// Unlike `call_action`, this waits for the plugin's reply, under `kAuthenticationTimeout` rather
// than the summary limit. `none` has no shortcut here: it is looked up like any other scheme name.
asio::awaitable<std::expected<void, Error>> PluginManager::call_http_authentication_action(
    PluginContext context, std::string model_id, std::string auth_name, std::int32_t index, ValuesMap values) const {
  auto finding = scheme_plugin(*this, context, auth_name);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  // `index` is passed on unchecked against the scheme's list of actions. The inner braces hold the
  // same pair the form request carries: hashed model id and form values.
  CallHttpAuthenticationActionRequest request{index, plugin->ref_id(), {form_context_id(model_id), std::move(values)}};
  auto asking = send_to_plugin_and_wait(
      context, *plugin, make_payload(payload::CallHttpAuthenticationActionRequest{std::move(request)}),
      kAuthenticationTimeout);
  auto reply = co_await std::move(asking);
  // Whatever the plugin answers, an error included, ends the action.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace quib::plugins
