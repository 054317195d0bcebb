// How the gRPC commands have a request's authentication scheme applied: one injected function,
// so that plugin authentication can be wired in without the gRPC code knowing the plugin host.
// The set-up step registers GrpcAuthentication; a test registers its own first.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/plugins/context.hpp"
#include "quib/plugins/events_common.hpp"

namespace quib::app_client {

// What the plugin offering `scheme` is asked with: a request image with method "POST", the
// request's URL as rendered, its metadata as headers and no body.
struct GrpcAuthCall {
  plugins::PluginContext context;  // the calling window's
  std::string auth_context_id;     // the record whose authentication applies (its MD5 is the contextId)
  std::string scheme;              // the request's authenticationType
  plugins::ValuesMap values;       // its authentication settings, rendered
  std::string method;              // "POST"
  std::string url;
  std::vector<plugins::HttpHeader> headers;
};

// The headers to add, or the error text the command answers as it stands ("Auth plugin not
// found: X", "Plugin error: ...").
using GrpcAuthenticator = std::function<boost::asio::awaitable<
    std::expected<std::vector<plugins::HttpHeader>, std::string>>(GrpcAuthCall)>;

struct GrpcAuthentication {
  GrpcAuthenticator apply;
};

// Until plugin authentication is wired in: no plugin offers any scheme.
GrpcAuthenticator no_plugin_authenticator();

}  // namespace quib::app_client
