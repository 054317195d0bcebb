// A stored WebSocket request made ready to connect or send: its URL parameters, headers,
// authentication, URL and message rendered against the environment chain, disabled rows
// dropped. The stored record is never changed; the other fields are copied as stored.
#pragma once

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/models/environment.hpp"
#include "quib/models/websocket.hpp"
#include "quib/templates/renderer.hpp"
#include "quib/ws/error.hpp"

namespace quib::ws {

// `environments` nearest first. One text at a time, in this order: URL parameters, headers,
// authentication, URL, message, so template functions run in that order. The first failure ends
// it as TemplateError; a templated `authentication.disabled` that fails counts as disabled
// (logged on target quib_ws::render). The references must outlive the awaited render.
boost::asio::awaitable<std::expected<models::WebsocketRequest, Error>> render_websocket_request(
    std::vector<models::Environment> environments, const models::WebsocketRequest& request,
    templates::TemplateCallback& callback, templates::RenderErrorPolicy policy);

}  // namespace quib::ws
