// Reading a stored response back: its body path, the copy of its body to a file of the user's,
// the request body sent with it, its timeline and the server-sent events of its body; and the
// write of a base64 text to a file. Each borrows its database connection for the lookup alone.
// A stored `bodyPath` is opened only when it lies inside the responses directory: the front end
// and imports write records too, so the path could name any file.
#include "command_body.hpp"
#include "quib/app_client/response_lookup.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/requests.hpp"
#include "quib/commands/responses.hpp"
#include "quib/http/sse.hpp"
#include "quib/plugins/bytes.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdGetHttpResponseEventsReq;
using commands::CmdGetSseEventsReq;
using commands::CmdHttpRequestBodyReq;
using commands::CmdHttpResponseBodyPathReq;
using commands::CmdSaveBase64ToBinaryReq;
using commands::CmdSaveResponseReq;

Future cmd_http_response_body_path(shell::Window window, codec::Json payload) {
  return body<CmdHttpResponseBodyPathReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdHttpResponseBodyPathReq& request) {
        auto db = query_manager_db(w.app());
        return lift(commands::http_response_body_path(db, request.response_id));
      });
}

Future cmd_save_response(shell::Window window, codec::Json payload) {
  return body<CmdSaveResponseReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdSaveResponseReq& request) -> Result<codec::Json> {
        shell::App app = w.app();
        auto body_path = [&] {
          auto db = query_manager_db(app);
          return commands::body_path_to_save(db, request.response_id);
        }();
        if (!body_path) return std::unexpected(AppError(body_path.error()));
        auto file = response_body_file(app, *body_path);
        if (!file) {
          return std::unexpected(AppError::generic(std::string(commands::kBodyOutsideResponses)));
        }
        if (auto copied = commands::copy_file_replacing(*file, request.filepath); !copied) {
          return std::unexpected(AppError(copied.error()));
        }
        return codec::Json(nullptr);
      });
}

Future cmd_save_base64_to_binary(shell::Window window, codec::Json payload) {
  return body<CmdSaveBase64ToBinaryReq>(
      std::move(window), std::move(payload),
      [](const shell::Window&, const CmdSaveBase64ToBinaryReq& request) -> Result<codec::Json> {
        auto bytes = plugins::base64_decode(request.data);
        if (!bytes) {
          return std::unexpected(AppError::generic("Data is not valid base64: " + bytes.error()));
        }
        if (auto written = commands::write_file_replacing(request.filepath, *bytes); !written) {
          return std::unexpected(AppError(written.error()));
        }
        return codec::Json(nullptr);
      });
}

Future cmd_http_request_body(shell::Window window, codec::Json payload) {
  return body<CmdHttpRequestBodyReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdHttpRequestBodyReq& request) {
        auto blobs = blob_manager_state(w.app()).connect();
        return lift(commands::http_request_body(blobs, request.response_id));
      });
}

Future cmd_get_http_response_events(shell::Window window, codec::Json payload) {
  return body<CmdGetHttpResponseEventsReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w, const CmdGetHttpResponseEventsReq& request) {
        auto db = query_manager_db(w.app());
        return lift(commands::http_response_events(db, request.response_id));
      });
}

AppError io_error(std::string text) {
  std::string debug = "Custom { error: " + codec::to_debug(text) + " }";
  return AppError::wrapped(AppErrorKind::IOError, std::move(text), std::move(debug));
}

// The events of the whole body in stream order; comments are dropped.
Result<std::vector<http::ServerSentEvent>> sse_events(std::string_view body) {
  http::SseParser parser;
  if (auto fed = parser.feed(body); !fed) {
    const auto& description = fed.error().message();
    return std::unexpected(AppError::wrapped(AppErrorKind::EventSourceError, description,
                                             "Parser(" + codec::to_debug(description) + ")"));
  }
  std::vector<http::ServerSentEvent> events;
  while (auto item = parser.next()) {
    if (auto* event = std::get_if<http::ServerSentEvent>(&*item)) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

Future cmd_get_sse_events(shell::Window window, codec::Json payload) {
  return body<CmdGetSseEventsReq>(
      std::move(window), std::move(payload),
      [](const shell::Window& w,
         const CmdGetSseEventsReq& request) -> Result<std::vector<http::ServerSentEvent>> {
        shell::App app = w.app();
        auto response = [&] {
          auto db = query_manager_db(app);
          return http_response_with_content_type(db, request.response_id);
        }();
        if (!response) return std::unexpected(AppError(response.error()));
        if (!response->body_path) return std::vector<http::ServerSentEvent>{};
        auto file = response_body_file(app, *response->body_path);
        if (!file) return std::unexpected(io_error(std::string(commands::kBodyOutsideResponses)));
        auto body = commands::read_whole_file(*file);
        if (!body) return std::unexpected(AppError::io(body.error()));
        return sse_events(*body);
      });
}

}  // namespace

void register_response_commands(Router& router) {
  router.register_command("cmd_http_response_body_path", cmd_http_response_body_path);
  router.register_command("cmd_save_response", cmd_save_response);
  router.register_command("cmd_save_base64_to_binary", cmd_save_base64_to_binary);
  router.register_command("cmd_http_request_body", cmd_http_request_body);
  router.register_command("cmd_get_http_response_events", cmd_get_http_response_events);
  router.register_command("cmd_get_sse_events", cmd_get_sse_events);
}

}  // namespace quib::app_client::app_commands
