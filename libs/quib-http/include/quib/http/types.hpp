// The request as it goes on the wire: method, URL, headers and a body, as plain values. The
// layers above build it (the send pipeline from a stored request); nothing here touches the
// network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/http/body.hpp"
#include "quib/http/url.hpp"

namespace quib::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct SendableHttpRequest {
  std::string url;
  std::string method;
  Headers headers;
  std::optional<SendableBody> body;
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;
  // `url` as parsed on the way down, when a layer above has parsed it: the layers below take it
  // instead of parsing the text again. Set only together with `url`.
  std::optional<ParsedUrl> parsed_url;
  // When `timeout` runs out, counted from when the send was asked; none: from each hop's start.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // A Cookie value merges into the existing Cookie header; another existing name gets the new
  // value in its first header; else the pair is appended.
  void insert_header(std::string name, std::string value);
};

// The header rules of every road that sends a request head (HTTP and the WebSocket handshake).
// A name must be an RFC 9110 token. A value must hold no control byte but tab: a CR or LF would
// end the header early and let the value write headers of its own, a NUL would cut it short in
// libcurl, and the others are not field content (RFC 9110 5.5).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Why `value` cannot be sent under `name` ("Invalid value for header \"X\""), or none.
std::optional<std::string> header_value_refusal(std::string_view name, std::string_view value);
// The value as it goes on the wire: one of only spaces and tabs is the empty value, which the
// server reads anyway (it trims them); libcurl would otherwise leave the header out.
std::string_view sent_header_value(std::string_view value);
// Whether a value is visible ASCII (bytes 32 to 126, or tab): the only header values a response
// record lists, over HTTP and the WebSocket handshake alike; text of any other bytes would not
// be the bytes the server sent.
bool is_visible_ascii(std::string_view value);

}  // namespace quib::http
