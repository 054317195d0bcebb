// The HTTP response records and timelines that sends write while they run: the one home of the
// rules for a send's writes (the first write with its pruning, the existence check before every
// later write, the close of a failed response). Each write is one journalled transaction.
#include <utility>

#include "bind.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"
#include "quib/models/recording.hpp"

namespace quib::models {
namespace {

// Whether the response's row is there. Only the key is read: a row that no longer reads as a
// record is still the response's, and a send must not write it back as a new one.
std::expected<bool, ModelError> response_row_exists(ClientDb& db, std::string_view id) {
  static const database::StatementKey kExists("SELECT 1 FROM http_responses WHERE id = ?1");
  auto statement =
      queries::bound_statement(db.db().transaction().connection(), kExists, {std::string(id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = (*statement)->step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  return *step;
}

std::expected<void, ModelError> must_exist(ClientDb& db, std::string_view id) {
  auto exists = response_row_exists(db, id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    return std::unexpected(ModelError::model_not_found(
        db_detail::not_found_text(HttpResponse::kind.table, RecordKind::id_column, id)));
  }
  return {};
}

// A timeline's entries go in a few statements (rows and journal rows many at a time), not a
// journalled upsert each: the entries of a moment share their writes as they share the
// transaction.
std::expected<void, ModelError> append_events(ClientDb& db, const std::string& response_id,
                                              const std::string& workspace_id,
                                              std::vector<HttpResponseEventData>& events,
                                              const UpdateSource& source) {
  std::vector<HttpResponseEvent> records;
  records.reserve(events.size());
  for (auto& data : events) {
    records.push_back(HttpResponseEvent::create(response_id, workspace_id, std::move(data)));
  }
  auto stored = db.insert_new(std::move(records), source);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace

void close_failed_http_response(HttpResponse& response, std::string_view error,
                                std::int32_t elapsed) {
  const bool mirrored = response.status == 0 && response.elapsed_headers == response.elapsed;
  response.state = HttpResponseState::Closed;
  response.elapsed = elapsed;
  if (response.elapsed_headers == 0 || mirrored) response.elapsed_headers = elapsed;
  response.error = std::string(error);
}

HttpResponseRecorder::HttpResponseRecorder(QueryManager query_manager, UpdateSource source,
                                           BlobManager blobs, std::filesystem::path responses_dir)
    : query_manager_(std::move(query_manager)),
      source_(std::move(source)),
      blobs_(std::move(blobs)),
      responses_dir_(std::move(responses_dir)) {}

HttpResponseRecorder::Result HttpResponseRecorder::create(const HttpResponse& response) {
  return query_manager_.with_tx([&](ClientDb& db) {
    return upsert_http_response_pruned(db, response, source_, blobs_, responses_dir_);
  });
}

HttpResponseRecorder::Result HttpResponseRecorder::update(const HttpResponse& response,
                                                          std::vector<HttpResponseEventData> events) {
  return write(response, std::move(events), false);
}

HttpResponseRecorder::Result HttpResponseRecorder::close(const HttpResponse& response,
                                                         std::vector<HttpResponseEventData> events) {
  return write(response, std::move(events), true);
}

HttpResponseRecorder::Result HttpResponseRecorder::write(const HttpResponse& response,
                                                         std::vector<HttpResponseEventData> events,
                                                         bool last) {
  return query_manager_.with_tx([&](ClientDb& db) -> Result {
    if (auto found = must_exist(db, response.id); !found) {
      return std::unexpected(std::move(found.error()));
    }
    if (auto added = append_events(db, response.id, response.workspace_id, events, source_);
        !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (last) return store_ended_http_response(db, response, source_, blobs_, responses_dir_);
    return upsert_http_response(db, response, source_);
  });
}

HttpResponseRecorder::Result HttpResponseRecorder::fail(const HttpResponse& response,
                                                        std::string_view error,
                                                        std::int32_t elapsed) {
  if (response.id.empty()) {
    HttpResponse copy = response;
    close_failed_http_response(copy, error, elapsed);
    return copy;
  }
  return query_manager_.with_tx([&](ClientDb& db) -> Result {
    // Re-read: the copy may predate the send's own writes.
    auto stored = get_http_response(db, response.id);
    if (!stored) return stored;
    close_failed_http_response(*stored, error, elapsed);
    return store_ended_http_response(db, *stored, source_, blobs_, responses_dir_);
  });
}

std::expected<std::vector<std::string>, ModelError> HttpResponseRecorder::append_timelines(
    std::vector<HttpResponseTimelineRun> runs) {
  return query_manager_.with_tx(
      [&](ClientDb& db) -> std::expected<std::vector<std::string>, ModelError> {
        std::vector<std::string> gone;
        for (auto& run : runs) {
          auto exists = response_row_exists(db, run.response_id);
          if (!exists) return std::unexpected(std::move(exists.error()));
          if (!*exists) {
            gone.push_back(run.response_id);
            continue;
          }
          if (auto added = append_events(db, run.response_id, run.workspace_id, run.events, source_);
              !added) {
            return std::unexpected(std::move(added.error()));
          }
        }
        return gone;
      });
}

}  // namespace quib::models
