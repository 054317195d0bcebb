// Request bodies kept outside the record database, cut into rows of `body_chunks` in
// blobs.sqlite. A body id is "<response id>.<kind>"; the one kind stored is "request".
// Blob writes are not journalled and announce nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quib/database/sqlite.hpp"
#include "quib/database/transaction.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

// Every chunk but a body's last holds exactly this many bytes.
inline constexpr std::size_t kBodyChunkSize = 1048576;

struct BodyChunk {
  std::string id;  // "bc_" and a model id
  std::string body_id;
  std::int32_t chunk_index = 0;  // position within the body, from 0
  std::vector<std::uint8_t> data;
  bool operator==(const BodyChunk&) const = default;
};

// The id of a response's request body: "<response id>.request".
std::string request_body_id(std::string_view response_id);

// A body cut into chunks of kBodyChunkSize under fresh "bc" ids; an empty body gives none.
std::vector<BodyChunk> split_body(std::string_view body_id, std::span<const std::uint8_t> body);

// The store's reads over one connection of blobs.sqlite; database failures come back as
// SqlError.
class BlobContext {
 public:
  explicit BlobContext(database::Connection& connection) : connection_(&connection) {}

  // Ascending chunk_index; empty when the body has no chunks.
  [[nodiscard]] std::expected<std::vector<BodyChunk>, ModelError> get_chunks(
      std::string_view body_id);
  // Whether the body has any chunk (a look at the index alone).
  [[nodiscard]] std::expected<bool, ModelError> has_chunks(std::string_view body_id);
  // Distinct body ids, in no particular order.
  [[nodiscard]] std::expected<std::vector<std::string>, ModelError> list_body_ids();
  // The bytes of the body's chunks together (0 when it has none), without reading them.
  [[nodiscard]] std::expected<std::uint64_t, ModelError> body_size(std::string_view body_id);
  // The chunks' data concatenated in order; empty when the body has none.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ModelError> read_body(
      std::string_view body_id);

 protected:
  database::Connection& connection() { return *connection_; }

 private:
  database::Connection* connection_;
};

// Reads and writes inside an open transaction on the blob file's write connection (see
// with_blob_tx); every write first checks that the transaction is still open.
class BlobWriteContext : public BlobContext {
 public:
  explicit BlobWriteContext(database::Transaction& transaction)
      : BlobContext(transaction.connection()), transaction_(&transaction) {}

  [[nodiscard]] std::expected<void, ModelError> insert_chunk(const BodyChunk& chunk);
  [[nodiscard]] std::expected<void, ModelError> delete_chunks(std::string_view body_id);
  // Every body of one response: body ids that begin with exactly "<response id>.". Matched
  // byte for byte, so no character of the id acts as a wildcard and letter case counts.
  [[nodiscard]] std::expected<void, ModelError> delete_response_chunks(
      std::string_view response_id);
  // Stores a whole body as chunks 0, 1, 2...; a failing chunk takes the body's earlier chunks
  // with it when the transaction rolls back.
  [[nodiscard]] std::expected<void, ModelError> insert_body(std::string_view body_id,
                                                            std::span<const std::uint8_t> body);

 private:
  [[nodiscard]] std::expected<void, ModelError> run(std::string_view sql,
                                                    std::initializer_list<database::Value> values);
  database::Transaction* transaction_;
};

namespace blob_tx {
// SqlError when BEGIN IMMEDIATE fails.
[[nodiscard]] std::expected<database::Transaction, ModelError> begin(
    database::Connection& connection);
// On failure the transaction is rolled back if still open, and the error is GenericError
// "Failed to commit blob transaction <database message>".
[[nodiscard]] std::expected<void, ModelError> commit(database::Transaction& transaction);
// On failure: GenericError "Failed to rollback blob transaction <database message>".
[[nodiscard]] std::expected<void, ModelError> rollback(database::Transaction& transaction);
}  // namespace blob_tx

// Runs `work(BlobWriteContext&)`, which returns std::expected<T, ModelError>, inside BEGIN
// IMMEDIATE: commits when it succeeds, rolls back when it fails or throws. A failed roll-back
// replaces the work's error, since the caller must learn that the store may hold the work's
// partial writes. The connection should be the blob file's one write connection.
template <class Work>
auto with_blob_tx(database::Connection& connection, Work&& work)
    -> std::invoke_result_t<Work&, BlobWriteContext&> {
  using Result = std::invoke_result_t<Work&, BlobWriteContext&>;
  auto transaction = blob_tx::begin(connection);
  if (!transaction) return Result(std::unexpect, std::move(transaction.error()));
  BlobWriteContext context(*transaction);
  Result result = work(context);
  if (result) {
    if (auto done = blob_tx::commit(*transaction); !done) {
      return Result(std::unexpect, std::move(done.error()));
    }
    return result;
  }
  if (auto undone = blob_tx::rollback(*transaction); !undone) {
    return Result(std::unexpect, std::move(undone.error()));
  }
  return result;
}

}  // namespace quib::models
