// The import commands' pieces that need no shell.
#include "quib/commands/import_export.hpp"

#include <fmt/format.h>

namespace quib::commands {

// A failure names the path, then gives the reader's own message.
std::expected<plugins::ImportRequest, std::string> read_import_source(std::string_view path) {
  auto request = plugins::import_request_from_path(path);
  if (!request) return std::unexpected(fmt::format("Unable to read import source {}: {}", path, request.error().message));
  return std::move(*request);
}

import::ImportSourceInput import_source_input(plugins::ImportResponse response, import::ImportOrigin origin) {
  // `response` is held by value, so its lists can be moved out through this reference. The result
  // is filled by position: the lists must stay in the order of BatchUpsertResult's members.
  plugins::ImportResources& r = response.resources;
  import::BatchUpsertResult resources{std::move(r.workspaces),    std::move(r.environments),
                                      std::move(r.folders),       std::move(r.http_requests),
                                      std::move(r.grpc_requests), std::move(r.websocket_requests)};
  return {std::move(response.importer), std::move(resources), std::move(response.source_keys), std::move(origin)};
}

namespace {

// Recognised by the start of its text as well as its kind. If the plugin library rewords that
// message, import_failure loses its hint and detect_failure its short answer, with no compile
// error.
bool no_importer(const plugins::Error& error) {
  return error.kind() == plugins::ErrorKind::PluginErr && error.text().starts_with("No importers found");
}

}  // namespace

std::string import_failure(std::string_view input, const plugins::Error& error) {
  // The bundled importers' formats; an installed importer plugin adds its own. A sentence of its
  // own, so the plugin error reads as callers match it.
  constexpr std::string_view kFormatsRead =
      ". The formats read are a Quib export and a curl command line, and those of importer plugins "
      "installed";
  // The hint follows the complete plugin message and is empty for other errors.
  return fmt::format("Unable to import {}: {}{}", input, error.message(), no_importer(error) ? kFormatsRead : "");
}

std::string detect_failure(const plugins::Error& error) {
  if (no_importer(error)) return "Not a supported format";
  return error.message();
}

// Takes the first HTTP request and drops any others, along with the rest of the response.
std::expected<models::HttpRequest, std::string> curl_request_from_response(plugins::ImportResponse response,
                                                                           std::string workspace_id) {
  auto& requests = response.resources.http_requests;
  if (requests.empty()) return std::unexpected(std::string("No curl command found"));
  models::HttpRequest request = std::move(requests.front());
  // The importer's id is not kept, and the workspace is the caller's, whatever the importer put
  // there.
  request.id.clear();
  request.workspace_id = std::move(workspace_id);
  return request;
}

}  // namespace quib::commands
