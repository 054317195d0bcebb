// The pipeline's stores outside its own progress writes: the failure write of a response and the
// request body kept in the blob store. Both block; the caller runs them where that is allowed.
#include <cstdint>
#include <span>

#include "quib/models/client_db.hpp"
#include "quib/models/common.hpp"
#include "quib/models/queries/send_history.hpp"
#include "quib/send/context.hpp"

namespace quib::send {

std::expected<models::HttpResponse, models::ModelError> persist_http_response(
    PersistenceContext& persistence, const models::HttpResponse& response, Clock::time_point start,
    std::string_view message, std::string_view fallback_url) {
  models::HttpResponse failed = response;
  failed.elapsed = elapsed_millis(start);
  if (failed.elapsed_headers == 0) failed.elapsed_headers = failed.elapsed;
  if (failed.url.empty()) failed.url = std::string(fallback_url);
  failed.error = std::string(message);
  failed.state = models::HttpResponseState::Closed;
  return persistence.query_manager.with_tx(
      [&](models::ClientDb& db) -> std::expected<models::HttpResponse, models::ModelError> {
        // A stored response the user deleted during the send stays deleted.
        if (!failed.id.empty()) {
          auto found =
              db.db().find_one<models::HttpResponse>(models::RecordKind::id_column, failed.id);
          if (!found) return std::unexpected(std::move(found.error()));
        }
        return upsert_http_response_pruned(db, failed, persistence.source, persistence.blob_manager,
                                           persistence.response_dir);
      });
}

std::expected<void, std::string> store_request_body(models::BlobManager& blobs,
                                                    std::string_view body_id,
                                                    std::string_view body) {
  if (body.empty()) return {};
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  auto stored = blobs.with_tx(
      [&](models::BlobWriteContext& blob) { return blob.insert_body(body_id, bytes); });
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

}  // namespace quib::send
