// Feedback delivery: one POST, the outcome only logged. The user's text is never logged, only
// its length.
#include "quib/api/feedback.hpp"

#include "quib/codec/json.hpp"
#include <spdlog/spdlog.h>

#include "quib/http/log.hpp"
#include "quib/http/url.hpp"

namespace quib::api {
namespace {

constexpr std::size_t kMaxLoggedBodyBytes = std::size_t{1} << 20;

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The body as text: UTF-8, a byte-order mark dropped, malformed sequences as U+FFFD.
std::string body_as_text(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  // nlohmann's replacing dump is the one UTF-8 repair at hand: round-trip through it.
  const std::string quoted = json_string(bytes);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::string status_text(std::uint16_t status) {
  return std::to_string(status) + " " + http::status_reason(status).value_or("<unknown status code>");
}

}  // namespace

std::string feedback_payload(const FeedbackRequest& request, std::string_view app_version) {
  // Written by hand: the key order is part of the contract and JSON objects here sort keys.
  return "{\"feature\":" + json_string(request.feature) + ",\"text\":" + json_string(request.text) +
         ",\"appVersion\":" + json_string(app_version) + ",\"os\":\"windows\"}";
}

void send_feedback(const FeedbackRequest& request, std::string_view app_version, std::string_view api_base) {
  auto& logger = http::log("quib_app_client::feedback");
  auto client = api_client(false, app_version);
  if (!client) {
    logger.debug("Failed to build feedback client: {}", client.error().message());
    return;
  }
  const std::string address = std::string(api_base) + "/app-feedback";
  logger.debug("Sending feature feedback to {}: feature={}, app_version={}, os={}, text_len={}",
               http::redacted_url(address), request.feature, app_version, "windows", request.text.size());
  http::SendableHttpRequest post;
  post.url = address;
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = http::bytes_body(feedback_payload(request, app_version));
  auto response = client->send(std::move(post));
  if (!response) {
    logger.warn("Failed to send feature feedback: {}", response.error().message());
    return;
  }
  if (response->status >= 200 && response->status <= 299) {
    logger.debug("Sent feature feedback with status {}", status_text(response->status));
    return;
  }
  std::string text;
  auto reader = response->body_reader();
  // Only logged: a page of it is plenty, and an answer with no end must not fill the memory.
  auto bytes = reader ? http::read_all(**reader, kMaxLoggedBodyBytes) : std::unexpected(reader.error().message());
  text = bytes ? body_as_text(std::move(*bytes)) : "<failed to read response body: " + bytes.error() + ">";
  logger.warn("Failed to send feature feedback with status {}: {}", status_text(response->status), text);
}

}  // namespace quib::api
