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

  // A Cookie value merges into the existing Cookie header; another existing name gets the new
  // value in its first header; else the pair is appended.
  void insert_header(std::string name, std::string value);
};

// A header name must be an RFC 9110 token; a value must hold no CR, LF or NUL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace quib::http
