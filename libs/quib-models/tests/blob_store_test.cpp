/*
 * Exercises body storage against real SQLite databases: writes go through with_blob_tx, which
 * hands the work a BlobWriteContext, and the results are read back through a BlobContext on the
 * same connection. The helpers at the top open a store and wrap single writes in a transaction of
 * their own, so they can be called only while none is open on that connection. Failures are
 * checked from both ends: the error that comes back, and the body ids still stored afterwards. The
 * full-disk test works on a file, the others in memory.
 */
#include "quib/models/blob_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "quib/models/ids.hpp"

namespace quib::models {
namespace {

// The blob file's table as its migration creates it.
constexpr std::string_view kBodyChunksDdl = R"(
CREATE TABLE body_chunks (
  id TEXT PRIMARY KEY,
  body_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  data BLOB NOT NULL,
  created_at DATETIME DEFAULT (STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW')) NOT NULL,
  UNIQUE (body_id, chunk_index)
);
CREATE INDEX idx_body_chunks_body_id ON body_chunks (body_id, chunk_index);
)";

// A ":memory:" database belongs to its connection, so each call starts from an empty store. Set-up
// failures throw because the ASSERT macros return without a value and cannot be used in a function
// that returns one.
database::Connection open_store(bool with_table = true) {
  auto connection = database::Connection::open(":memory:");
  if (!connection) throw std::runtime_error(connection.error().text);
  if (with_table) {
    if (auto made = connection->execute(kBodyChunksDdl); !made) {
      throw std::runtime_error(made.error().text);
    }
  }
  return std::move(*connection);
}

// Bytes that differ between neighbouring chunks, so a swapped or shifted chunk shows.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // i * 7 alone repeats every 256 bytes, and a mebibyte is a multiple of 256, so whole chunks
  // would come out identical. The i / 251 term breaks that: byte 0 is 0, while byte 1048576 is (0
  // + 4177) % 256 = 81.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
  return bytes;
}

// The row id is generated on each call, so two chunks with the same body id and index clash on
// UNIQUE (body_id, chunk_index). The one-byte default serves tests that care only which rows
// exist.
BodyChunk chunk(std::string body_id, std::int32_t index, std::vector<std::uint8_t> data = {1}) {
  return {generate_prefixed_model_id(kBodyChunkIdPrefix), std::move(body_id), index,
          std::move(data)};
}

// Only whether an operation failed, and how.
template <class T>
std::expected<void, ModelError> outcome(const std::expected<T, ModelError>& result) {
  // Dropping the value lets results of different types stand in one list of expected<void,
  // ModelError>.
  if (!result) return std::unexpected(result.error());
  return {};
}

// Single writes, each in a transaction of its own.
std::expected<void, ModelError> insert(database::Connection& connection, const BodyChunk& chunk) {
  // Fails with a SqlError if the connection is already inside a transaction, since with_blob_tx
  // does not nest.
  return with_blob_tx(connection, [&](BlobWriteContext& tx) { return tx.insert_chunk(chunk); });
}
std::expected<void, ModelError> delete_body(database::Connection& connection,
                                            std::string_view body_id) {
  // Success does not mean that rows were removed: an unknown body id succeeds as well.
  return with_blob_tx(connection, [&](BlobWriteContext& tx) { return tx.delete_chunks(body_id); });
}

std::vector<std::string> sorted_body_ids(BlobContext& store) {
  auto ids = store.list_body_ids();
  if (!ids) throw std::runtime_error(ids.error().message());
  // Sorting makes the comparison independent of the order in which the store lists its bodies.
  // Strings compare by byte, so "rs_A.request" comes before "rs_a.other".
  std::ranges::sort(*ids);
  return *ids;
}

TEST(BlobStoreTest, BodiesSplitIntoMebibyteChunksAndReadBackWhole) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_sizes;
  };
  // The sizes sit on the chunk boundaries: nothing, a single byte, exactly one chunk, one byte
  // over, and two chunks with a rest of 5. An empty body stores no chunk, yet still reads back as
  // an empty body of size 0.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {kBodyChunkSize, {kBodyChunkSize}},
      {kBodyChunkSize + 1, {kBodyChunkSize, 1}},
      {2 * kBodyChunkSize + 5, {kBodyChunkSize, kBodyChunkSize, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    database::Connection connection = open_store();
    const std::vector<std::uint8_t> body = pattern(c.size);
    const std::string body_id = request_body_id("rs_1234567890");
    auto stored =
        with_blob_tx(connection, [&](BlobWriteContext& tx) { return tx.insert_body(body_id, body); });
    ASSERT_TRUE(stored) << stored.error().message();

    BlobContext store(connection);
    auto chunks = store.get_chunks(body_id);
    ASSERT_TRUE(chunks) << chunks.error().message();
    ASSERT_EQ(chunks->size(), c.chunk_sizes.size());
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const BodyChunk& got = (*chunks)[i];
      // Indexes count from 0 without gaps, so a chunk's index equals its place in the list.
      EXPECT_EQ(got.chunk_index, static_cast<std::int32_t>(i));
      EXPECT_EQ(got.body_id, "rs_1234567890.request");
      EXPECT_EQ(got.data.size(), c.chunk_sizes[i]);
      // The prefix "bc_" and ten more characters make 13.
      EXPECT_TRUE(got.id.starts_with("bc_") && got.id.size() == 13) << got.id;
    }
    auto read = store.read_body(body_id);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == body);
    // An expected compares equal to a plain value only if it holds one, so an error from body_size
    // fails here too.
    EXPECT_EQ(store.body_size(body_id), body.size());
  }
}

TEST(BlobStoreTest, ChunksComeBackInIndexOrderWhateverTheInsertOrder) {
  database::Connection connection = open_store();
  BlobContext store(connection);
  // Each chunk's byte equals its index, so a read in insertion order would show up as {2, 0, 1}
  // where {0, 1, 2} is expected.
  for (std::int32_t index : {2, 0, 1}) {
    ASSERT_TRUE(insert(connection, chunk("b.request", index, {static_cast<std::uint8_t>(index)})));
  }
  // Index 0 is used by both bodies. If a read ignored the body id, the byte 9 would turn up among
  // the chunks of "b.request".
  ASSERT_TRUE(insert(connection, chunk("other.request", 0, {9})));

  auto chunks = store.get_chunks("b.request");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*chunks)[i].chunk_index, i);
    EXPECT_EQ((*chunks)[i].data, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  EXPECT_EQ(*store.read_body("b.request"), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(BlobStoreTest, UnknownBodyReadsEmptyAndDeletesNothing) {
  database::Connection connection = open_store();
  BlobContext store(connection);
  // One stored body shows that a delete with an unknown id leaves the rest of the table alone.
  ASSERT_TRUE(insert(connection, chunk("kept.request", 0)));

  auto chunks = store.get_chunks("missing.request");
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->empty());
  EXPECT_EQ(store.body_size("missing.request"), 0u);
  EXPECT_TRUE(delete_body(connection, "missing.request"));
  EXPECT_EQ(sorted_body_ids(store), std::vector<std::string>{"kept.request"});
}

TEST(BlobStoreTest, DeleteChunksRemovesOnlyThatBody) {
  database::Connection connection = open_store();
  BlobContext store(connection);
  // The ids differ from the deleted one only in the suffix or in the case of one letter, so a
  // match by prefix or without regard to case would remove too much.
  for (const char* id : {"rs_a.request", "rs_a.other", "rs_A.request"}) {
    ASSERT_TRUE(insert(connection, chunk(id, 0)));
    ASSERT_TRUE(insert(connection, chunk(id, 1)));
  }
  ASSERT_TRUE(delete_body(connection, "rs_a.request"));
  EXPECT_EQ(sorted_body_ids(store), (std::vector<std::string>{"rs_A.request", "rs_a.other"}));
}

// A LIKE pattern built from the id would take the neighbours: "%" and "_" are wildcards there and
// ASCII case is folded.
TEST(BlobStoreTest, DeleteResponseChunksMatchesTheIdPrefixExactly) {
  struct Case {
    std::string response_id;
    std::vector<std::string> neighbours;  // bodies of other responses, all to survive
  };
  // A body belongs to a response if its id is the response id, a dot and a suffix, compared byte
  // for byte. With "rs_abc", "rs_abcd.request" stays because "d" stands where the dot should be,
  // and the bare "rs_abc" stays because it has no dot. "-" and "/" are the ASCII neighbours of
  // ".", so a range comparison with a bound one off would take those ids. As a LIKE pattern,
  // "rs_a_c.%" would match "rs_abc.request".
  const std::vector<Case> cases = {
      {"rs_abc",
       {"rs_ABC.request", "rS_abc.request", "rsXabc.request", "rs_abcd.request", "rs_ab.request",
        "rs_abc", "rs_abc-request", "rs_abc/request"}},
      {"rs_a%", {"rs_aXYZ.request", "rs_a.request", "rs_A%.request"}},
      {"rs_a_c", {"rs_abc.request", "rs_a_C.request", "rs_a_.request"}},
      {"rs_a.b", {"rs_a.request", "rs_aXb.request"}},  // "." inside an id is no separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response_id);
    database::Connection connection = open_store();
    BlobContext store(connection);
    // The suffix is free and may contain dots itself, so "<id>.request.x" has to go as well. Two
    // chunks each show that whole bodies are removed.
    for (const std::string& body_id :
         {request_body_id(c.response_id), c.response_id + ".other", c.response_id + ".request.x"}) {
      ASSERT_TRUE(insert(connection, chunk(body_id, 0)));
      ASSERT_TRUE(insert(connection, chunk(body_id, 1)));
    }
    for (const std::string& body_id : c.neighbours)
      ASSERT_TRUE(insert(connection, chunk(body_id, 0)));

    auto deleted = with_blob_tx(
        connection, [&](BlobWriteContext& tx) { return tx.delete_response_chunks(c.response_id); });
    ASSERT_TRUE(deleted) << deleted.error().message();

    // The neighbours are exactly what must remain, so one comparison catches both a body left
    // behind and a neighbour taken.
    std::vector<std::string> expected = c.neighbours;
    std::ranges::sort(expected);
    EXPECT_EQ(sorted_body_ids(store), expected);
  }
}

TEST(BlobStoreTest, TransactionCommitsTheWorkAndReturnsItsValue) {
  database::Connection connection = open_store();
  // The return type is spelled out because the work returns both std::unexpected and a plain int,
  // from which no common type can be deduced.
  auto result = with_blob_tx(connection, [](BlobWriteContext& tx) -> std::expected<int, ModelError> {
    if (auto inserted = tx.insert_chunk(chunk("b.request", 0)); !inserted) {
      return std::unexpected(inserted.error());
    }
    return 7;
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 7);
  BlobContext store(connection);
  EXPECT_EQ(store.get_chunks("b.request")->size(), 1u);
}

TEST(BlobStoreTest, FailedWorkRollsBackItsInsertsAndKeepsItsError) {
  database::Connection connection = open_store();
  BlobContext store(connection);
  // Committed in a transaction of its own, so neither rollback below may touch it.
  ASSERT_TRUE(insert(connection, chunk("earlier.request", 0)));

  const ModelError failure = ModelError::generic_error("send cancelled");
  auto cancelled =
      with_blob_tx(connection, [&](BlobWriteContext& tx) -> std::expected<void, ModelError> {
        // One byte more than a chunk gives two rows, so the rollback has to undo several inserts
        // that had succeeded.
        if (auto inserted = tx.insert_body("b.request", pattern(kBodyChunkSize + 1)); !inserted) {
          return inserted;
        }
        return std::unexpected(failure);
      });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), failure);

  // The second chunk at index 0 collides and takes the first with it.
  auto duplicate =
      with_blob_tx(connection, [&](BlobWriteContext& tx) -> std::expected<void, ModelError> {
        // The first insert succeeds inside the transaction, so its absence at the end is the work
        // of the rollback and not of a refused insert.
        if (auto first = tx.insert_chunk(chunk("c.request", 0)); !first) return first;
        return tx.insert_chunk(chunk("c.request", 0));
      });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ModelErrorKind::SqlError);
  EXPECT_NE(duplicate.error().payload().find("UNIQUE"), std::string::npos)
      << duplicate.error().payload();

  EXPECT_EQ(sorted_body_ids(store), std::vector<std::string>{"earlier.request"});
}

TEST(BlobStoreTest, NestedTransactionFailsBeforeTheWorkRuns) {
  database::Connection connection = open_store();
  bool inner_ran = false;
  auto nested = with_blob_tx(connection, [&](BlobWriteContext&) {
    // The outer work returns the inner result unchanged. The refusal to nest thus becomes the
    // outer error too, and the outer transaction is rolled back.
    return with_blob_tx(connection, [&](BlobWriteContext&) -> std::expected<void, ModelError> {
      inner_ran = true;
      return {};
    });
  });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), ModelErrorKind::SqlError);
  EXPECT_FALSE(inner_ran);
  // The refused inner call must not leave the outer transaction open, or the connection could not
  // begin another one.
  EXPECT_FALSE(connection.in_transaction());
}

// A full disk makes SQLite roll the transaction back on its own. The work's later writes must not
// go on in autocommit, and the cause stays the full disk, not a failed COMMIT.
TEST(BlobStoreTest, FullDiskEndsTheWholeTransaction) {
  const auto dir = std::filesystem::temp_directory_path() / "quib-blob-full-disk";
  // The directory name is fixed, so what an earlier run left behind has to go first; otherwise
  // creating the table would fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = database::Connection::open((dir / "blobs.sqlite").string());
  ASSERT_TRUE(opened);
  database::Connection connection = std::move(*opened);
  ASSERT_TRUE(connection.execute(kBodyChunksDdl));
  // The limit applies to this connection and is not stored in the file, so the writes must use the
  // same one. One-byte chunks fit under it, a full chunk does not.
  ASSERT_TRUE(connection.execute("PRAGMA max_page_count = 64"));  // 256 KiB at 4 KiB pages

  bool later_write_refused = false;
  auto stored = with_blob_tx(connection, [&](BlobWriteContext& tx) -> std::expected<void, ModelError> {
    // Accepted before the disk fills up, so the empty store at the end shows that earlier writes
    // are lost with the transaction.
    EXPECT_TRUE(tx.insert_chunk(chunk("small.request", 0)));
    auto big = tx.insert_body("big.request", pattern(kBodyChunkSize));
    EXPECT_FALSE(big);
    // Ignored on purpose: the next write must still fail, with the full disk as its cause.
    auto later = tx.insert_chunk(chunk("later.request", 0));
    later_write_refused = !later;
    if (!later) {
      EXPECT_NE(later.error().payload().find("full"), std::string::npos) << later.error().payload();
    }
    // The work reports success here, so the failure in `stored` can come only from with_blob_tx.
    return {};
  });
  EXPECT_TRUE(later_write_refused);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().payload().find("database or disk is full"), std::string::npos)
      << stored.error().payload();
  BlobContext store(connection);
  EXPECT_TRUE(sorted_body_ids(store).empty());
  EXPECT_FALSE(connection.in_transaction());
}

TEST(BlobStoreTest, DatabaseFailuresComeBackAsSqlError) {
  database::Connection connection = open_store(/*with_table=*/false);
  BlobContext store(connection);
  // The operations run while the list is being built, in the order written; the loop below only
  // judges their results. Without a table each must return an error, and a missing table must not
  // pass for an empty store.
  const std::vector<std::pair<const char*, std::expected<void, ModelError>>> results = {
      {"insert_chunk", insert(connection, chunk("b.request", 0))},
      {"get_chunks", outcome(store.get_chunks("b.request"))},
      {"list_body_ids", outcome(store.list_body_ids())},
      {"body_size", outcome(store.body_size("b.request"))},
      {"delete_chunks", delete_body(connection, "b.request")},
      {"delete_response_chunks", with_blob_tx(connection, [](BlobWriteContext& tx) { return tx.delete_response_chunks("b"); })},
      {"read_body", outcome(store.read_body("b.request"))},
  };
  for (const auto& [operation, result] : results) {
    SCOPED_TRACE(operation);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ModelErrorKind::SqlError);
    // The payload has to keep SQLite's own text, or the cause could not be told from other SQL
    // errors.
    EXPECT_NE(result.error().payload().find("no such table"), std::string::npos)
        << result.error().payload();
  }
}

}  // namespace
}  // namespace quib::models
