#include "quib/app_client/http_request.hpp"

#include "quib/app_client/services.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::app_client {
namespace {

void close_failed(models::HttpResponse& response, std::string_view message,
                  std::int32_t elapsed_ms) {
  response.state = models::HttpResponseState::Closed;
  response.elapsed = elapsed_ms;
  if (response.elapsed_headers == 0) response.elapsed_headers = elapsed_ms;
  response.error = std::string(message);
}

}  // namespace

std::expected<void, AppError> persist_response(const shell::App& app, models::HttpResponse& response,
                                               const models::UpdateSource& source,
                                               std::string_view message, std::int32_t elapsed_ms) {
  if (response.id.empty()) {
    close_failed(response, message, elapsed_ms);
    return {};
  }
  auto stored = query_manager_state(app).with_tx(
      [&](models::ClientDb& db) -> std::expected<models::HttpResponse, models::ModelError> {
        auto current = db.get_http_response(response.id);
        if (!current) return current;
        close_failed(*current, message, elapsed_ms);
        return db.upsert_http_response(*current, source);
      });
  if (!stored) return std::unexpected(AppError(stored.error()));
  response = std::move(*stored);
  return {};
}

std::optional<std::string> path_to_string_lossy(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return codec::lossy_utf8(path->string());
}

}  // namespace quib::app_client
