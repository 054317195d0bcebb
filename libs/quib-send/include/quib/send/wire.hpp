// A rendered request record on the wire: the HTTP layer's plain request built from the record
// and its resolved settings. URL with query parameters, headers, and form, text, GraphQL,
// multipart and file bodies; JSON comments in text and GraphQL bodies are stripped by the
// template engine. Nothing here touches the network; files are only sized and opened.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/http/error.hpp"
#include "quib/http/types.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/resolved_settings.hpp"

namespace quib::send {

using BodyObject = std::map<std::string, models::Json>;

// Errors (a body file missing or unreadable) are RequestError.
[[nodiscard]] std::expected<http::SendableHttpRequest, http::Error> wire_request(
    const models::HttpRequest& request, const models::ResolvedRequestSettings& settings);

// Letters, digits and "-._~" stay; every other byte is "%XX" (a space is "%20").
std::string percent_encode(std::string_view text);

http::Headers collect_headers(const models::HttpRequest& request);
std::string append_query_params(std::string url, std::vector<http::Header> params);
std::string build_url(const models::HttpRequest& request);
std::string multipart_boundary(const http::Headers& headers);
std::optional<http::SendableBody> build_form_body(const BodyObject& body);
std::optional<http::SendableBody> build_text_body(const BodyObject& body,
                                                  std::string_view content_type);
std::optional<http::SendableBody> build_graphql_body(std::string_view method,
                                                     const BodyObject& body);
struct MultipartBody {
  http::SendableBody body;  // a stream that a 307/308 redirect can open again
  std::string boundary;     // the one the body uses: the Content-Type header must name it
};

// The multipart body over `form`, delimited by `boundary` unless a part (its headers, its value or
// its file) contains it; then by the fixed boundary with a random suffix that none contains. Names
// and file names are escaped as the HTML standard's multipart/form-data encoding does (" CR LF as
// %22 %0D %0A). Errors (a file missing or unreadable) are RequestError.
[[nodiscard]] std::expected<std::optional<MultipartBody>, http::Error> build_multipart_body(
    const BodyObject& body, std::string_view boundary);

}  // namespace quib::send
