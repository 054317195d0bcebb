/*
 * Looks up one stored HTTP response and pairs its body path with the value of its first
 * content-type header, matched in any letter case. Without such a header the type stays empty.
 */
#include "quib/app_client/response_lookup.hpp"

#include "quib/http/text.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client {

std::expected<ResponseBody, models::ModelError> http_response_with_content_type(
    models::ClientDbReader& db, std::string_view response_id) {
  auto response = get_http_response(db, response_id);
  if (!response) return std::unexpected(std::move(response.error()));
  ResponseBody body{std::move(response->body_path), ""};
  for (const auto& header : response->headers) {
    if (http::text::iequals(header.name, "content-type")) {
      body.content_type = header.value;
      break;
    }
  }
  return body;
}

}  // namespace quib::app_client
