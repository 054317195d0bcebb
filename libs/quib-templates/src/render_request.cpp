// Renders field by field, never the record as one JSON value: text and row fields through
// render_template, body and authentication entries through render_json_value, one at a time.
#include "quib/templates/render_request.hpp"

#include <spdlog/spdlog.h>

#include "quib/models/url_placeholders.hpp"
#include "quib/models/variables.hpp"
#include "quib/templates/log.hpp"

namespace quib::templates {
namespace {

// Enabled rows only, name then value rendered, order kept.
template <class Row>
RenderResult<std::vector<Row>> render_rows(const std::vector<Row>& rows, const VariableMap& vars,
                                           TemplateCallback& callback,
                                           RenderErrorPolicy policy) {
  std::vector<Row> out;
  for (const Row& row : rows) {
    // Skipped before rendering, so functions called in a disabled row do not run.
    if (!row.enabled) continue;
    auto name = co_await render_template(row.name, vars, callback, policy);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto value = co_await render_template(row.value, vars, callback, policy);
    if (!value) co_return std::unexpected(std::move(value.error()));
    // Positional: a row type used here must begin with enabled, name, value and id in that order.
    out.push_back(Row{true, std::move(*name), std::move(*value), row.id});
  }
  co_return out;
}

// The boolean true, or a template that fails or renders empty; anything else is enabled.
boost::asio::awaitable<bool> authentication_disabled(const models::AuthenticationMap& auth,
                                                     const VariableMap& vars,
                                                     TemplateCallback& callback,
                                                     RenderErrorPolicy policy,
                                                     spdlog::logger& log) {
  const auto found = auth.find("disabled");
  if (found == auth.end()) co_return false;
  const Json& entry = found->second;
  if (entry.is_boolean()) co_return entry.get<bool>();
  // A missing entry and one that is neither boolean nor string both mean enabled.
  if (!entry.is_string()) co_return false;
  const auto& text = entry.get_ref<const std::string&>();
  auto rendered = co_await render_template(text, vars, callback, policy);
  // Only emptiness counts here, so a text of "false" leaves authentication enabled. Under the
  // empty policy a failing tag already renders as nothing, so a lone failing tag disables under
  // either policy.
  const bool disabled = !rendered || rendered->empty();
  log.info("Rendering authentication.disabled as a template: {} from \"{}\"", disabled, text);
  co_return disabled;
}

}  // namespace

// Not a coroutine itself: it hands on the one made by render_rows, which keeps references, so
// rows, variables and callback must live until the await ends.
RenderResult<std::vector<models::HttpUrlParameter>> render_enabled_rows(
    const std::vector<models::HttpUrlParameter>& rows, const VariableMap& vars,
    TemplateCallback& callback, RenderErrorPolicy policy) {
  return render_rows(rows, vars, callback, policy);
}

// Headers go through the same row template, so the same lifetimes apply.
RenderResult<std::vector<models::HttpRequestHeader>> render_enabled_rows(
    const std::vector<models::HttpRequestHeader>& rows, const VariableMap& vars,
    TemplateCallback& callback, RenderErrorPolicy policy) {
  return render_rows(rows, vars, callback, policy);
}

// Decides on "disabled" before touching the other entries. A disabled map comes back with that one
// entry set to true and the others dropped; an enabled one keeps its keys and has its values
// rendered.
RenderResult<models::AuthenticationMap> render_authentication(
    const models::AuthenticationMap& authentication, const VariableMap& vars,
    TemplateCallback& callback, RenderErrorPolicy policy, spdlog::logger& log) {
  models::AuthenticationMap out;
  if (co_await authentication_disabled(authentication, vars, callback, policy, log)) {
    // Nothing else is rendered, so no function of a disabled authentication runs.
    out.emplace("disabled", true);
    co_return out;
  }
  for (const auto& [key, stored] : authentication) {
    // Getting here means enabled, whatever template the entry held, so a plain false replaces it.
    // With no entry none is added.
    if (key == "disabled") {
      out.emplace(key, false);
      continue;
    }
    auto rendered = co_await render_json_value(stored, vars, callback, policy);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    out.emplace(key, std::move(*rendered));
  }
  co_return out;
}

// Renders into a copy and leaves the request as it was. Parameters, headers, body, authentication
// and URL are awaited one after another, so template functions run in that order and the first
// error stops the later parts.
RenderResult<models::HttpRequest> render_http_request(const models::HttpRequest& request,
                                                      std::vector<models::Environment> environments,
                                                      TemplateCallback& callback,
                                                      RenderErrorPolicy policy) {
  // Kept in this coroutine's frame: the steps below hold references to it across their
  // suspensions.
  const VariableMap vars = models::make_vars_hashmap(std::move(environments));

  auto parameters = co_await render_enabled_rows(request.url_parameters, vars, callback, policy);
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));

  auto headers = co_await render_enabled_rows(request.headers, vars, callback, policy);
  if (!headers) co_return std::unexpected(std::move(headers.error()));

  // The body's own keys are not rendered; keys inside its values are.
  std::map<std::string, Json> body;
  for (const auto& [key, stored] : request.body) {
    // Stripped before rendering, so tags in the removed entries are never evaluated.
    Json value = key == "form" ? models::strip_disabled_entries(stored) : stored;
    auto rendered = co_await render_json_value(std::move(value), vars, callback, policy);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    body.emplace(key, std::move(*rendered));
  }

  auto authentication = co_await render_authentication(request.authentication, vars, callback,
                                                      policy, request_render_log());
  if (!authentication) co_return std::unexpected(std::move(authentication.error()));

  auto url = co_await render_template(request.url, vars, callback, policy);
  if (!url) co_return std::unexpected(std::move(url.error()));

  // Both sides are rendered by now, so a value put into the path is not rendered again, and
  // disabled parameters cannot fill a placeholder. What is left in "remaining" becomes the
  // parameter list of the result.
  auto filled = models::apply_path_placeholders(*url, *parameters);

  // The copy carries over every field not replaced below.
  models::HttpRequest out = request;
  out.url = std::move(filled.url);
  out.url_parameters = std::move(filled.remaining);
  out.headers = std::move(*headers);
  out.body = std::move(body);
  out.authentication = std::move(*authentication);
  co_return out;
}

// Works in the order metadata, authentication, URL, and the first error ends it. There is no
// placeholder step, so the rendered URL is used as it is, and all other fields are copied
// unrendered.
RenderResult<models::GrpcRequest> render_grpc_request(const models::GrpcRequest& request,
                                                      std::vector<models::Environment> environments,
                                                      TemplateCallback& callback,
                                                      RenderErrorPolicy policy) {
  const VariableMap vars = models::make_vars_hashmap(std::move(environments));
  auto metadata = co_await render_rows(request.metadata, vars, callback, policy);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  auto authentication = co_await render_authentication(request.authentication, vars, callback,
                                                      policy, request_render_log());
  if (!authentication) co_return std::unexpected(std::move(authentication.error()));
  auto url = co_await render_template(request.url, vars, callback, policy);
  if (!url) co_return std::unexpected(std::move(url.error()));

  models::GrpcRequest out = request;
  out.metadata = std::move(*metadata);
  out.authentication = std::move(*authentication);
  out.url = std::move(*url);
  co_return out;
}

RenderResult<std::string> render_template_string(std::string text, std::vector<models::Environment> environments,
                                                 TemplateCallback& callback, RenderErrorPolicy policy) {
  const VariableMap vars = models::make_vars_hashmap(std::move(environments));
  // Awaited here, not returned as it is: the variables live in this frame, and a bare awaitable
  // would outlive them.
  co_return co_await render_template(std::move(text), vars, callback, policy);
}

}  // namespace quib::templates
