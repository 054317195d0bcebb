// The response body as text for the response viewer. The body file is opened only inside the
// responses directory, whatever the record's bodyPath says. Filters are answered unfiltered
// until the plugin runtime can run the filter plugins.
#include <spdlog/logger.h>

#include "command_body.hpp"
#include "quib/app_client/encoding.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/response_lookup.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/requests.hpp"
#include "quib/plugins/events_lifecycle.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdHttpResponseBodyReq;
using plugins::FilterResponse;

Result<FilterResponse> response_body_text(const shell::Window& window,
                                          const CmdHttpResponseBodyReq& request) {
  // The connection goes back to the pool before the file is read.
  auto response = read_db(window.app(), [&](models::ClientDbReader& db) {
    return http_response_with_content_type(db, request.response_id);
  });
  if (!response) return std::unexpected(std::move(response.error()));
  if (!response->body_path) return FilterResponse{};

  std::optional<std::string> text;
  if (const auto file = response_body_file(window.app(), *response->body_path)) {
    text = read_body_as_text(*file, response->content_type);
  }
  if (!text) return std::unexpected(AppError::generic("Failed to find response body"));
  if (request.filter && !request.filter->empty()) {
    app_log().debug("No filter plugin runs yet: {} answered unfiltered",
                    filter_plugin_name(response->content_type));
  }
  return FilterResponse{std::move(*text), std::nullopt};
}

}  // namespace

std::string_view filter_plugin_name(std::string_view content_type) {
  // No character outside ASCII lower-cases to a letter of "xml" or "html".
  std::string lower(content_type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool markup =
      lower.find("xml") != std::string::npos || lower.find("html") != std::string::npos;
  return markup ? "@quib/filter-xpath" : "@quib/filter-jsonpath";
}

void register_response_body_commands(Router& router) {
  router.add<CmdHttpResponseBodyReq>("cmd_http_response_body", blocking<response_body_text>);
}

}  // namespace quib::app_client::app_commands
