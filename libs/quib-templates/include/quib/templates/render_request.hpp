// A stored HTTP request made ready to send or show: every template text of its URL, URL
// parameters, headers, body and authentication rendered against the environment chain, disabled
// rows dropped, ":name" parameters written into the URL path. The method is never rendered.
#pragma once

#include <vector>

#include "quib/models/environment.hpp"
#include "quib/models/http_request.hpp"
#include "quib/templates/renderer.hpp"

namespace quib::templates {

// `environments` nearest first. Renders run strictly in field order (URL parameters, headers,
// body, authentication, URL), so functions with side effects run in that order. The first
// failure that counts ends the render; a templated `authentication.disabled` that fails counts
// as disabled instead.
RenderResult<models::HttpRequest> render_http_request(const models::HttpRequest& request,
                                                      std::vector<models::Environment> environments,
                                                      TemplateCallback& callback,
                                                      const RenderErrorPolicy& policy);

}  // namespace quib::templates
