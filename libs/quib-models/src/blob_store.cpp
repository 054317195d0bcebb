/*
 * Keeps bodies in the body_chunks table as numbered pieces and puts them together again. Writes go
 * through BlobWriteContext::run, which first checks that the transaction is open; a stored body is
 * cut up by split_body, then inserted chunk by chunk. Reads depend on chunk_index for the order of
 * the bytes. Failures of statements come back as SQL errors, while a failed commit or rollback
 * gives a generic error that names the step. Nothing here rolls back by itself, so after a failed
 * write the caller must decide what happens to the chunks already inserted.
 */
#include "quib/models/blob_store.hpp"

#include <algorithm>
#include <initializer_list>

#include "quib/checks/checks.hpp"
#include "quib/models/ids.hpp"

namespace quib::models {
namespace {

ModelError sql_failure(const database::Error& error) { return ModelError::sql_error(error.text); }

}  // namespace

// Binds ?1.. in order and steps to the end: the statements that return no rows. Kept prepared
// in the connection's cache, since every send's pruning deletes a request body's chunks.
std::expected<void, ModelError> BlobWriteContext::run(
    std::string_view sql, std::initializer_list<database::Value> values) {
  // Checked before the statement is fetched, so a refused call writes nothing.
  if (auto open = transaction_->check_open(); !open) {
    return std::unexpected(sql_failure(open.error()));
  }
  auto statement = connection().cached(sql);
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  // SQLite numbers parameters from 1, so the order of the values must follow ?1, ?2 and so on in
  // the SQL.
  int index = 1;
  for (const database::Value& value : values) {
    if (auto bound = (*statement)->bind(index++, value); !bound) {
      return std::unexpected(sql_failure(bound.error()));
    }
  }
  // A true step means a row, which is dropped; false means the statement has finished.
  for (;;) {
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(sql_failure(stepped.error()));
    if (!*stepped) return {};
  }
}

// The "." after the response id puts this body inside the range that delete_response_chunks
// removes: for "a1" the body is "a1.request", between "a1." and "a1/".
std::string request_body_id(std::string_view response_id) {
  return std::string(response_id) + ".request";
}

// An empty body gives no chunks, so once stored it can't be told from a body that was never
// stored: has_chunks is false and read_body gives an empty result for both.
std::vector<BodyChunk> split_body(std::string_view body_id, std::span<const std::uint8_t> body) {
  std::vector<BodyChunk> chunks;
  // Rounds up to count a partial last chunk: with a chunk size of 4, a body of 10 bytes gives (10
  // + 3) / 4 = 3 chunks, of 4, 4 and 2 bytes.
  chunks.reserve((body.size() + kBodyChunkSize - 1) / kBodyChunkSize);
  for (std::size_t offset = 0; offset < body.size(); offset += kBodyChunkSize) {
    auto part = body.subspan(offset, std::min(kBodyChunkSize, body.size() - offset));
    // The size is read before the new chunk is added, so the indexes run 0, 1, 2 without gaps.
    chunks.push_back({generate_prefixed_model_id(kBodyChunkIdPrefix), std::string(body_id),
                      static_cast<std::int32_t>(chunks.size()), {part.begin(), part.end()}});
  }
  return chunks;
}

std::expected<void, ModelError> BlobWriteContext::insert_chunk(const BodyChunk& chunk) {
  return run("INSERT INTO body_chunks (id, body_id, chunk_index, data) VALUES (?1, ?2, ?3, ?4)",
             {chunk.id, chunk.body_id, std::int64_t{chunk.chunk_index}, chunk.data});
}

// An unknown body gives an empty vector, not an error. The ORDER BY is essential: read_body joins
// the chunks in the order they arrive here.
std::expected<std::vector<BodyChunk>, ModelError> BlobContext::get_chunks(
    std::string_view body_id) {
  auto statement = connection().prepare(
      "SELECT id, body_id, chunk_index, data FROM body_chunks\n"
      "             WHERE body_id = ?1 ORDER BY chunk_index ASC");
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  if (auto bound = statement->bind(1, std::string(body_id)); !bound) {
    return std::unexpected(sql_failure(bound.error()));
  }
  std::vector<BodyChunk> chunks;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(sql_failure(stepped.error()));
    if (!*stepped) return chunks;
    const database::Row row = statement->row();
    // Text is copied into owned strings, since SQLite may reuse a column's memory at the next
    // step.
    chunks.push_back({std::string(row.text(0)), std::string(row.text(1)),
                      static_cast<std::int32_t>(row.int64(2)), row.blob(3)});
  }
}

// Whether a first row exists is the whole answer, and LIMIT 1 keeps the work the same however many
// chunks the body has.
std::expected<bool, ModelError> BlobContext::has_chunks(std::string_view body_id) {
  auto statement = connection().cached("SELECT 1 FROM body_chunks WHERE body_id = ?1 LIMIT 1");
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  if (auto bound = (*statement)->bind(1, std::string(body_id)); !bound) {
    return std::unexpected(sql_failure(bound.error()));
  }
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(sql_failure(stepped.error()));
  return *stepped;
}

// SQL's sum over no rows is NULL, which coalesce turns into 0, so an unknown body has size 0.
// Chunks of 4, 4 and 2 bytes give 10.
std::expected<std::uint64_t, ModelError> BlobContext::body_size(std::string_view body_id) {
  // SQLite takes a blob's length from its record header: no chunk's data is read.
  auto statement =
      connection().cached("SELECT coalesce(sum(length(data)), 0) FROM body_chunks WHERE body_id = ?1");
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  if (auto bound = (*statement)->bind(1, std::string(body_id)); !bound) {
    return std::unexpected(sql_failure(bound.error()));
  }
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(sql_failure(stepped.error()));
  QUIB_CHECK(*stepped);  // an aggregate gives one row
  return static_cast<std::uint64_t>((*statement)->row().int64(0));
}

// DISTINCT gives one entry per body however many chunks it has. The query sets no order, so
// callers can't rely on one.
std::expected<std::vector<std::string>, ModelError> BlobContext::list_body_ids() {
  auto statement = connection().prepare("SELECT DISTINCT body_id FROM body_chunks");
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(sql_failure(stepped.error()));
    if (!*stepped) return ids;
    ids.emplace_back(statement->row().text(0));
  }
}

// Matches the exact id only, and deleting a body that has no chunks succeeds.
std::expected<void, ModelError> BlobWriteContext::delete_chunks(std::string_view body_id) {
  return run("DELETE FROM body_chunks WHERE body_id = ?1", {std::string(body_id)});
}

std::expected<void, ModelError> BlobWriteContext::delete_response_chunks(
    std::string_view response_id) {
  // Not LIKE: "%" and "_" are legal in ids and LIKE folds ASCII case, so a pattern built from one
  // id could take other responses' chunks. Under the column's BINARY collation the ids starting
  // with "<id>." are exactly those in ["<id>.", "<id>/"), since "/" follows "." in ASCII; the
  // range also lets the (body_id, chunk_index) index serve the delete.
  const std::string id(response_id);
  // For "a1" this takes "a1.request" but neither "a10.request" nor a body stored under plain "a1",
  // which sorts before "a1.".
  return run("DELETE FROM body_chunks WHERE body_id >= ?1 AND body_id < ?2",
             {id + ".", id + "/"});
}

// The whole body is copied into chunks before the first insert. The first failure ends the loop,
// and the chunks inserted before it remain part of the open transaction until that is rolled back.
std::expected<void, ModelError> BlobWriteContext::insert_body(std::string_view body_id,
                                                         std::span<const std::uint8_t> body) {
  for (const BodyChunk& chunk : split_body(body_id, body)) {
    if (auto inserted = insert_chunk(chunk); !inserted) return inserted;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ModelError> BlobContext::read_body(
    std::string_view body_id) {
  auto chunks = get_chunks(body_id);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  std::vector<std::uint8_t> body;
  for (const BodyChunk& chunk : *chunks) {
    body.insert(body.end(), chunk.data.begin(), chunk.data.end());
  }
  return body;
}

namespace blob_tx {

std::expected<database::Transaction, ModelError> begin(database::Connection& connection) {
  auto transaction = database::Transaction::begin(connection);
  if (!transaction) return std::unexpected(sql_failure(transaction.error()));
  return std::move(*transaction);
}

std::expected<void, ModelError> commit(database::Transaction& transaction) {
  auto committed = transaction.commit();
  if (committed) return {};
  return std::unexpected(
      ModelError::generic_error("Failed to commit blob transaction " + committed.error().text));
}

std::expected<void, ModelError> rollback(database::Transaction& transaction) {
  auto undone = transaction.rollback();
  if (undone) return {};
  return std::unexpected(
      ModelError::generic_error("Failed to rollback blob transaction " + undone.error().text));
}

}  // namespace blob_tx
}  // namespace quib::models
