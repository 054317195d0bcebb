// The application side of one HTTP send made for a window: the driver that gathers the shared
// services, runs the send pipeline and turns every failure into a closed response, and the text
// form of a body file's path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/models/change.hpp"
#include "quib/models/cookie_jar.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/error.hpp"
#include "quib/models/http_response.hpp"
#include "quib/shell/app.hpp"

namespace quib::send {
class AuthHook;
class CancelReceiver;
}
namespace quib::plugins {
struct PluginContext;
}

namespace quib::app_client {

// What a send ends with: the final response record, and the body when the pipeline kept it in
// memory (a send that is not stored); a stored send's body is in its body file.
struct SendOutcome {
  models::HttpResponse response;
  std::optional<std::string> body;
  // The failure's text when the send failed (a stored response carries it as its `error`).
  std::optional<std::string> failure;
  // Why a stored response could not be closed with its failure; `response` is then the record as
  // the command made it.
  std::optional<models::ModelError> unrecorded;

  // The command's answer to a failure that could not be stored: the failure, and why it was not
  // stored (nothing more for a response deleted during the send).
  std::string unrecorded_text() const;
};

// Runs one send of `request` into `response` (stored, or unsaved with an empty id) with the
// services registered on the window's application. Never fails: a failure is logged ("Failed to
// send request: {}", target quib_app_client::http_request) and recorded on the response, which
// comes back closed with its `error`. Only the ids of `environment` and `cookie_jar` are used;
// the jar is read again and its changed cookies are written back after the exchange. `cancel`
// stops the send; every reference must outlive the awaited operation.
boost::asio::awaitable<SendOutcome> send_with_managers(
    const shell::Window& window, const models::HttpRequest& request,
    const models::HttpResponse& response, std::optional<models::Environment> environment,
    std::optional<models::CookieJar> cookie_jar, const send::CancelReceiver& cancel,
    const plugins::PluginContext& plugin_context);

// The authentication step of a send made for a window: the request's scheme is applied through
// the plugin that offers it (the manager of `app`'s plugins add-on, awaited only then). No
// scheme, "none", or values with "disabled" = true ask no plugin; a cancel announced before or
// while the step runs ends it with "Request canceled".
std::shared_ptr<send::AuthHook> window_auth_hook(shell::App app, plugins::PluginContext context,
                                                 send::CancelReceiver cancel);

// send_with_managers for a new plugin context of the window (its label, and the workspace its
// URL shows).
boost::asio::awaitable<SendOutcome> send_http_request(const shell::Window& window,
                                                      const models::HttpRequest& request,
                                                      const models::HttpResponse& response,
                                                      std::optional<models::Environment> environment,
                                                      std::optional<models::CookieJar> cookie_jar,
                                                      const send::CancelReceiver& cancel);

// The path's text; bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> path_to_string_lossy(const std::optional<std::filesystem::path>& path);

}  // namespace quib::app_client
