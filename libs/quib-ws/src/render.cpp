// Rendering a WebSocket request with the template engine's row and authentication rules, the
// same ones an HTTP request goes through.
#include "quib/ws/render.hpp"

#include "quib/models/variables.hpp"
#include "quib/templates/render_request.hpp"
#include "quib/ws/log.hpp"

namespace quib::ws {

boost::asio::awaitable<std::expected<models::WebsocketRequest, Error>> render_websocket_request(
    std::vector<models::Environment> environments, const models::WebsocketRequest& request,
    templates::TemplateCallback& callback, templates::RenderErrorPolicy policy) {
  const templates::VariableMap vars = models::make_vars_hashmap(std::move(environments));
  const auto failed = [](const templates::TemplateError& error) {
    return std::unexpected(Error::template_error(error));
  };

  auto parameters =
      co_await templates::render_enabled_rows(request.url_parameters, vars, callback, policy);
  if (!parameters) co_return failed(parameters.error());
  auto headers = co_await templates::render_enabled_rows(request.headers, vars, callback, policy);
  if (!headers) co_return failed(headers.error());
  auto authentication = co_await templates::render_authentication(
      request.authentication, vars, callback, policy, render_log());
  if (!authentication) co_return failed(authentication.error());
  auto url = co_await templates::render_template(request.url, vars, callback, policy);
  if (!url) co_return failed(url.error());
  auto message = co_await templates::render_template(request.message, vars, callback, policy);
  if (!message) co_return failed(message.error());

  models::WebsocketRequest out = request;
  out.url_parameters = std::move(*parameters);
  out.headers = std::move(*headers);
  out.authentication = std::move(*authentication);
  out.url = std::move(*url);
  out.message = std::move(*message);
  co_return out;
}

}  // namespace quib::ws
