// A stored HTTP request made ready to send or show: every template text of its URL, URL
// parameters, headers, body and authentication rendered against the environment chain, disabled
// rows dropped, ":name" parameters written into the URL path. The method is never rendered.
// A gRPC request the same way for its metadata, authentication and URL only.
#pragma once

#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_request.hpp"
#include "quib/templates/renderer.hpp"

namespace spdlog {
class logger;
}

namespace quib::templates {

// The enabled rows only, in order, each with its name and then its value rendered and its id
// kept. Shared by every request kind that sends URL parameters and headers.
RenderResult<std::vector<models::HttpUrlParameter>> render_enabled_rows(
    const std::vector<models::HttpUrlParameter>& rows, const VariableMap& vars,
    TemplateCallback& callback, RenderErrorPolicy policy);
RenderResult<std::vector<models::HttpRequestHeader>> render_enabled_rows(
    const std::vector<models::HttpRequestHeader>& rows, const VariableMap& vars,
    TemplateCallback& callback, RenderErrorPolicy policy);

// The authentication values as they are sent. Disabled (a "disabled" of true, or a "disabled"
// template that renders empty or fails: `log` gets the decision at info) gives {"disabled": true}
// alone and renders nothing else, so no function of a disabled scheme runs; otherwise "disabled"
// becomes false and every other value is rendered, in key order.
RenderResult<models::AuthenticationMap> render_authentication(
    const models::AuthenticationMap& authentication, const VariableMap& vars,
    TemplateCallback& callback, RenderErrorPolicy policy, spdlog::logger& log);

// `environments` nearest first. Renders run strictly in field order (URL parameters, headers,
// body, authentication, URL), so functions with side effects run in that order. The first
// failure that counts ends the render; a templated `authentication.disabled` that fails counts
// as disabled instead.
RenderResult<models::HttpRequest> render_http_request(const models::HttpRequest& request,
                                                      std::vector<models::Environment> environments,
                                                      TemplateCallback& callback,
                                                      RenderErrorPolicy policy);

// Metadata rows (enabled ones only, name then value), authentication (as for HTTP) and URL, in
// that order; every other field, the message, service and method included, is copied unchanged.
RenderResult<models::GrpcRequest> render_grpc_request(const models::GrpcRequest& request,
                                                      std::vector<models::Environment> environments,
                                                      TemplateCallback& callback,
                                                      RenderErrorPolicy policy);

// One text against the environment chain (nearest first).
RenderResult<std::string> render_template_string(std::string text, std::vector<models::Environment> environments,
                                                 TemplateCallback& callback, RenderErrorPolicy policy);

}  // namespace quib::templates
