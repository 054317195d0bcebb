// The import and export commands' work that needs no desktop shell: reading an import source
// from a path, the input handed to the planner, the record a pasted cURL command becomes, and
// the texts of their failures. The application's command bodies call these between the plugin
// calls and the downloads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quib/import/planner.hpp"
#include "quib/models/http_request.hpp"
#include "quib/plugins/error.hpp"
#include "quib/plugins/events_lifecycle.hpp"

namespace quib::commands {

// A file (its text and its bytes in base64) or a directory; a failure is "Unable to read
// import source {path as given}: {cause}".
[[nodiscard]] std::expected<plugins::ImportRequest, std::string> read_import_source(std::string_view path);

// What the planner takes of one importer reply.
import::ImportSourceInput import_source_input(plugins::ImportResponse response, import::ImportOrigin origin);

// "Unable to import {path or URL}: {the plugin error's text}".
std::string import_failure(std::string_view input, const plugins::Error& error);

// Detection's failure: "Not a supported format" when no importer took the input and none
// reported an error, else the plugin error's text.
std::string detect_failure(const plugins::Error& error);

// The first HTTP request of the reply, with no id and the given workspace; the rest of the
// reply is dropped. "No curl command found" when it holds none.
[[nodiscard]] std::expected<models::HttpRequest, std::string> curl_request_from_response(
    plugins::ImportResponse response, std::string workspace_id);

}  // namespace quib::commands
