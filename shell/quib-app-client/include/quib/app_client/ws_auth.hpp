// The authentication step of a WebSocket connect, as the connect sees it: the request's scheme
// applied by whatever offers it (the plugins, through their host services), given the scheme's
// rendered values and the handshake as it stands, answering the headers and query parameters to
// add, nothing (a disabled scheme), or the error text the connect fails with.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/models/common.hpp"
#include "quib/plugins/context.hpp"

namespace quib::app_client::ws_ext {

using NameValue = std::pair<std::string, std::string>;

struct AuthRequest {
  plugins::PluginContext context;    // the window that connects
  std::string scheme;                // the rendered authenticationType
  std::string context_id;            // MD5 of the id of the record whose authentication applies
  models::AuthenticationMap values;  // the rendered authentication
  std::string method;                // "POST"
  std::string url;                   // the rendered URL, before anything is added to it
  std::vector<NameValue> headers;    // the rendered headers, in order
};

struct AuthAnswer {
  std::vector<NameValue> set_headers;
  std::vector<NameValue> set_query_parameters;
};

using AuthResult = std::expected<std::optional<AuthAnswer>, std::string>;
using Authenticate = std::function<boost::asio::awaitable<AuthResult>(AuthRequest)>;

// The registered authentication step. The set-up registers `no_plugin_authentication` unless one
// was registered before it (the first registration of a type wins).
struct AuthHook {
  Authenticate authenticate;
};

// Without plugin host services no scheme is offered: values whose "disabled" is true answer
// nothing (logged "Not applying disabled auth {scheme}"), any other scheme fails with
// "Auth plugin not found: {scheme}".
Authenticate no_plugin_authentication();

}  // namespace quib::app_client::ws_ext
