// The WebSocket side of the test server: a request it has read, upgraded and handed to a session.
// Kept in its own source so the HTTP server's does not parse Beast's WebSocket headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "test_server.hpp"

namespace quib::http::test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;
using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

void serve_websocket(boost::asio::ip::tcp::socket& stream, const RawRequest& request,
                     const Headers& headers, const WebSocketSession& session);
void serve_websocket(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                     const RawRequest& request, const Headers& headers,
                     const WebSocketSession& session);

}  // namespace quib::http::test_support
