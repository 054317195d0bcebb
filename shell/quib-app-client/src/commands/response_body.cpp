// The response body as text for the response viewer, filtered when a filter is given. The body
// file is opened only inside the responses directory, whatever the record's bodyPath says; the
// filter runs in the filter plugin for the body's content type (JSONPath, or XPath for XML and
// HTML).
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "command_body.hpp"
#include "quib/app_client/encoding.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/response_lookup.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/requests.hpp"
#include "quib/plugins/events_lifecycle.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdHttpResponseBodyReq;
using plugins::FilterResponse;

struct BodyText {
  std::string text;  // empty for a response without a body file
  std::string content_type;
  bool has_body = false;
};

// Every refusal of a body whose text no reply carries, whichever way it is found, in the same
// words: the size, the bound and the way out.
AppError too_large_for_a_reply(const std::filesystem::path& file) {
  std::error_code unsized;
  const std::uintmax_t size = std::filesystem::file_size(file, unsized);
  return AppError::generic("The response body is " + std::to_string(size) + " bytes, more than its text could be in the " +
                           reply_bound_text() + ": cmd_save_response copies it anywhere, at any size");
}

// What the reply holds beside the text: its members, and the quotes of the text's string.
constexpr std::string_view kReplyAroundText = R"({"content":"","error":null})";

// The bytes of `text` inside a JSON string: a quote, a backslash and the control bytes with a
// short escape take two, the other control bytes six.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size();
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      size += 5;
    }
  }
  return size;
}

Result<BodyText> read_response_body(const shell::Window& window, const CmdHttpResponseBodyReq& request) {
  // The connection goes back to the pool before the file is read.
  auto response = read_db(window.app(), [&](models::ClientDbReader& db) {
    return http_response_with_content_type(db, request.response_id);
  });
  if (!response) return std::unexpected(std::move(response.error()));
  if (!response->body_path) return BodyText{};
  const auto file = response_body_file(window.app(), *response->body_path);
  if (!file) return std::unexpected(AppError::generic("Failed to find response body"));
  // The text is bounded as it is made, by what it takes in the reply, escapes and all: a body
  // that passes it (a stream that ran for minutes would be gigabytes) is refused with the way
  // out, never read whole first nor built into a reply the message bound then refuses bare.
  auto text = read_body_as_text_within(*file, response->content_type, kLargestReply - kReplyAroundText.size(),
                                       escaped_size);
  if (!text && text.error() == BodyTextFailure::unreadable) {
    return std::unexpected(AppError::generic("Failed to find response body"));
  }
  if (!text) return std::unexpected(too_large_for_a_reply(*file));
  return BodyText{std::move(*text), std::move(response->content_type), true};
}

AppError filter_failure(const plugins::Error& error) {
  return AppError::wrapped(AppErrorKind::PluginError, error.message(), error.debug());
}

Future response_body_text(shell::Window window, CmdHttpResponseBodyReq request) {
  auto body = co_await on_pool(window, [&] { return read_response_body(window, request); });
  if (!body) co_return std::unexpected(body.error().message());
  // No body file: nothing to filter, whatever the filter says.
  if (!body->has_body || !request.filter || request.filter->empty()) {
    co_return codec::to_json_text(FilterResponse{std::move(body->text), std::nullopt});
  }
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(filter_failure(manager.error()).message());
  auto context = plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
  auto filtering = manager->run_filter(std::move(context), std::move(*request.filter), std::move(body->text),
                                       std::move(body->content_type));
  auto filtered = co_await std::move(filtering);
  if (!filtered) co_return std::unexpected(filter_failure(filtered.error()).message());
  co_return codec::to_json_text(*filtered);
}

}  // namespace

void register_response_body_commands(Router& router) {
  router.add<CmdHttpResponseBodyReq>("cmd_http_response_body", response_body_text);
}

}  // namespace quib::app_client::app_commands
