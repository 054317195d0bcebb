#include "quib/app_client/response_lookup.hpp"

#include <algorithm>
#include <cctype>

#include "quib/models/client_db.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::expected<ResponseBody, models::ModelError> http_response_with_content_type(
    models::ClientDbReader& db, std::string_view response_id) {
  auto response = get_http_response(db, response_id);
  if (!response) return std::unexpected(std::move(response.error()));
  ResponseBody body{std::move(response->body_path), ""};
  for (const auto& header : response->headers) {
    if (iequals(header.name, "content-type")) {
      body.content_type = header.value;
      break;
    }
  }
  return body;
}

}  // namespace quib::app_client
