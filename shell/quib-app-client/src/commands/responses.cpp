// Reading a stored response back: its body path, the copy of its body to a file of the user's,
// the request body sent with it, its timeline and the server-sent events of its body; and the
// write of a base64 text to a file. Each borrows its database connection for the lookup alone.
// A stored `bodyPath` is opened only when it lies inside the responses directory: the front end
// and imports write records too, so the path could name any file.
#include <optional>

#include "command_body.hpp"
#include "quib/app_client/response_lookup.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/requests.hpp"
#include "quib/commands/responses.hpp"
#include "quib/http/sse.hpp"
#include "quib/plugins/bytes.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdGetHttpResponseEventsReq;
using commands::CmdGetSseEventsReq;
using commands::CmdHttpRequestBodyReq;
using commands::CmdHttpResponseBodyPathReq;
using commands::CmdSaveBase64ToBinaryReq;
using commands::CmdSaveResponseReq;

auto http_response_body_path(const shell::Window& w, const CmdHttpResponseBodyPathReq& request) {
  return read_db(w.app(), [&](models::ClientDbReader& db) {
    return commands::http_response_body_path(db, request.response_id);
  });
}

Result<codec::Json> save_response(const shell::Window& w, const CmdSaveResponseReq& request) {
  shell::App app = w.app();
  auto body_path = read_db(app, [&](models::ClientDbReader& db) {
    return commands::body_path_to_save(db, request.response_id);
  });
  if (!body_path) return std::unexpected(std::move(body_path.error()));
  auto file = response_body_file(app, *body_path);
  if (!file) {
    return std::unexpected(AppError::generic(std::string(commands::kBodyOutsideResponses)));
  }
  if (auto copied = commands::copy_file_replacing(*file, request.filepath); !copied) {
    return std::unexpected(AppError(copied.error()));
  }
  return codec::Json(nullptr);
}

Result<codec::Json> save_base64_to_binary(const shell::Window&,
                                          const CmdSaveBase64ToBinaryReq& request) {
  auto bytes = plugins::base64_decode(request.data);
  if (!bytes) {
    return std::unexpected(AppError::generic("Data is not valid base64: " + bytes.error()));
  }
  if (auto written = commands::write_file_replacing(request.filepath, *bytes); !written) {
    return std::unexpected(AppError(written.error()));
  }
  return codec::Json(nullptr);
}

Result<std::optional<std::vector<std::uint8_t>>> http_request_body(
    const shell::Window& w, const CmdHttpRequestBodyReq& request) {
  auto blobs = blob_manager_state(w.app()).connect();
  if (!blobs) return std::unexpected(no_connection(blobs.error()));
  // The reply holds each byte as a number, two characters at the least: a larger body (the
  // stored copy of a large upload) could not go, and reading it would hold it twice over.
  auto size = blobs->body_size(models::request_body_id(request.response_id));
  if (!size) return std::unexpected(AppError(std::move(size.error())));
  if (*size > shell::kMaxMessageBytes / 2) {
    return std::unexpected(AppError::generic("The request body is " + std::to_string(*size) +
                                             " bytes, more than its bytes as numbers could be in the " +
                                             reply_bound_text()));
  }
  return lift(commands::http_request_body(*blobs, request.response_id));
}

auto http_response_events(const shell::Window& w, const CmdGetHttpResponseEventsReq& request) {
  return read_db(w.app(), [&](models::ClientDbReader& db) {
    return commands::http_response_events(db, request.response_id);
  });
}

AppError io_error(std::string text) {
  std::string debug = "Custom { error: " + codec::to_debug(text) + " }";
  return AppError::wrapped(AppErrorKind::IOError, std::move(text), std::move(debug));
}

AppError event_source_error(const std::string& description) {
  return AppError::wrapped(AppErrorKind::EventSourceError, description,
                           "Parser(" + codec::to_debug(description) + ")");
}

constexpr std::size_t kSsePiece = std::size_t{1} << 20;

// The events of the whole body file in stream order, as the JSON array the command answers. The
// file is read and parsed a piece at a time, each event written out as it completes: what is held
// is the reply, never the body, which for a stream that ran for minutes is gigabytes. Comments and
// the bytes after the last line end, which give no event, are skipped unheld, so only events count
// against what one reply can carry; past that it stops, as it does for a line or an event still
// open past that size, which no reply could carry either.
Result<JsonText> sse_events_text(const std::filesystem::path& path) {
  http::SseParser parser(http::SseComments::Drop);
  std::string text = "[";
  std::optional<AppError> stopped;
  auto read = commands::read_file_lines(path, kSsePiece, [&](std::string_view piece) {
    if (auto fed = parser.feed(piece); !fed) {
      stopped = event_source_error(fed.error().message());
      return false;
    }
    while (auto item = parser.next()) {
      if (text.size() > 1) text += ',';
      codec::append_json_text(text, std::get<http::ServerSentEvent>(*item));
    }
    if (text.size() + parser.held_bytes() >= kLargestReply) {
      stopped = event_source_error("the events of the body pass the " + reply_bound_text() +
                                   "; cmd_save_response copies the body anywhere, at any size");
      return false;
    }
    return true;
  });
  if (!read) return std::unexpected(AppError::io(read.error()));
  if (stopped) return std::unexpected(std::move(*stopped));
  text += ']';
  return JsonText{std::move(text)};
}

Result<JsonText> get_sse_events(const shell::Window& w, const CmdGetSseEventsReq& request) {
  shell::App app = w.app();
  auto response = read_db(app, [&](models::ClientDbReader& db) {
    return http_response_with_content_type(db, request.response_id);
  });
  if (!response) return std::unexpected(std::move(response.error()));
  if (!response->body_path) return JsonText{"[]"};
  auto file = response_body_file(app, *response->body_path);
  if (!file) return std::unexpected(io_error(std::string(commands::kBodyOutsideResponses)));
  return sse_events_text(*file);
}

}  // namespace

void register_response_commands(Router& router) {
  router.add<CmdHttpResponseBodyPathReq>("cmd_http_response_body_path",
                                         blocking<http_response_body_path>);
  router.add<CmdSaveResponseReq>("cmd_save_response", blocking<save_response>);
  router.add<CmdSaveBase64ToBinaryReq>("cmd_save_base64_to_binary",
                                       blocking<save_base64_to_binary>);
  router.add<CmdHttpRequestBodyReq>("cmd_http_request_body", blocking<http_request_body>);
  router.add<CmdGetHttpResponseEventsReq>("cmd_get_http_response_events",
                                          blocking<http_response_events>);
  router.add<CmdGetSseEventsReq>("cmd_get_sse_events", blocking<get_sse_events>);
}

}  // namespace quib::app_client::app_commands
