// The request as it goes on the wire, and the builders that make it from a rendered request
// record: URL with query parameters, headers, and form, text, GraphQL, multipart and file
// bodies. Nothing here touches the network; files are only sized and opened.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/http/body.hpp"
#include "quib/http/error.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/resolved_settings.hpp"

namespace quib::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
using BodyObject = std::map<std::string, models::Json>;

// The template engine's JSON comment strippers, passed in by the send pipeline (this layer sits
// below the engine). `strip` removes comments; `maybe_strip` only when the result is valid JSON.
struct JsonCommentStrippers {
  std::function<std::string(std::string_view)> strip;
  std::function<std::string(std::string_view)> maybe_strip;
};

struct SendableHttpRequest {
  std::string url;
  std::string method;
  Headers headers;
  std::optional<SendableBody> body;
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;

  static std::expected<SendableHttpRequest, Error> from_http_request(
      const models::HttpRequest& request, const models::ResolvedRequestSettings& settings,
      const JsonCommentStrippers& strippers);

  // A Cookie value merges into the existing Cookie header; another existing name gets the new
  // value in its first header; else the pair is appended.
  void insert_header(std::string name, std::string value);
};

// Letters, digits and "-._~" stay; every other byte is "%XX" (a space is "%20").
std::string percent_encode(std::string_view text);

Headers collect_headers(const models::HttpRequest& request);
std::string append_query_params(std::string url, std::vector<Header> params);
std::string build_url(const models::HttpRequest& request, const JsonCommentStrippers& strippers);
std::string multipart_boundary(const Headers& headers);
std::optional<SendableBody> build_form_body(const BodyObject& body);
std::optional<SendableBody> build_text_body(const BodyObject& body, std::string_view content_type,
                                            const JsonCommentStrippers& strippers);
std::optional<SendableBody> build_graphql_body(std::string_view method, const BodyObject& body,
                                               const JsonCommentStrippers& strippers);
// The multipart body over `form` with boundary `boundary`; errors are RequestError.
std::expected<std::optional<SendableBody>, Error> build_multipart_body(const BodyObject& body,
                                                                       std::string_view boundary);

// A header name must be an RFC 9110 token; a value must hold no CR, LF or NUL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace quib::http
