// Start-up of the two database files: their pools, the set-up of every connection, the
// migrations, the change channel, the settings bootstrap, and the two services that own the
// pools afterwards. Reads check out a read-pool
// connection per operation; writes of a file all go through its one write connection, so they
// queue in the write pool rather than on SQLite's file lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "quib/database/pool.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/change_channel.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/db_context.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

// Pool sizes (max / idle minimum). Each file also gets a one-connection write pool.
inline constexpr std::size_t kMainReadPoolMax = 20;
inline constexpr std::size_t kMainReadPoolIdle = 2;
inline constexpr std::size_t kBlobReadPoolMax = 10;
inline constexpr std::size_t kBlobReadPoolIdle = 1;

using ConnectionSetup = std::function<std::expected<void, database::Error>(database::Connection&)>;

struct DbPools {
  database::DbPool read_pool;
  database::DbPool write_pool;
};

// One pool over `path` with the common settings (10 s wait, 30 min lifetime, 10 min idle
// time-out) and `setup` run on each new connection; see PoolOptions for the background
// checkpoints. The parent directory is created; a failure to do so is Io, a pool that cannot be
// filled in time is Database with the pool's text.
[[nodiscard]] std::expected<database::DbPool, ModelError> build_db_pool(
    const std::filesystem::path& path, std::size_t max_connections, std::size_t idle_connections,
    ConnectionSetup setup, bool checkpoint_in_background = false);

// The read pool of the given size, then the one-connection write pool, both over `path`. The read
// pool's connections refuse every write (query_only), so only the write pool ever changes the
// file; it checkpoints the log on a thread of its own, so no commit waits for a checkpoint.
[[nodiscard]] std::expected<DbPools, ModelError> open_db_pools(const std::filesystem::path& path,
                                                               std::size_t max_connections,
                                                               std::size_t idle_connections,
                                                               ConnectionSetup setup);

// The set-up of every connection of db.sqlite: init_connection, then the SQL functions that
// the migrations' data steps call.
[[nodiscard]] std::expected<void, database::Error> init_main_connection(
    database::Connection& connection);

// The shared service of db.sqlite. Copies share the pools and the sending end of the change
// channel.
class QueryManager {
 public:
  // `change_tx` must not be null.
  QueryManager(DbPools pools, std::shared_ptr<ChangeSink> change_tx)
      : change_tx_(std::move(change_tx)),
        read_pool_(std::move(pools.read_pool)),
        write_pool_(std::move(pools.write_pool)) {}

  // The read queries over a read-pool connection, handed back when they are dropped. A pool
  // that yields none in time gives SqlPoolError with the text
  // "Failed to get a new DB connection from the pool: <the pool's text>".
  [[nodiscard]] std::expected<ClientDbReader, ModelError> connect();

  // `work(ClientDb&)` in one immediate transaction on the write connection; once COMMIT has
  // succeeded its payloads go to `change_tx` as one run. See the free with_tx.
  template <class Work>
    requires std::invocable<Work&, ClientDb&> &&
             tx_detail::IsModelResult<std::invoke_result_t<Work&, ClientDb&>>::value
  std::invoke_result_t<Work&, ClientDb&> with_tx(Work&& work) {
    return models::with_tx(write_pool_, *change_tx_, std::forward<Work>(work));
  }

  ChangeSink& change_tx() { return *change_tx_; }
  database::DbPool& read_pool() { return read_pool_; }
  database::DbPool& write_pool() { return write_pool_; }

 private:
  std::shared_ptr<ChangeSink> change_tx_;
  database::DbPool read_pool_;
  database::DbPool write_pool_;
};

// Stores the default settings record, in one write transaction, when there is none; a stored
// record is left as it is. Source `background`.
[[nodiscard]] std::expected<void, ModelError> bootstrap_settings(QueryManager& query_manager);

// A BlobContext that owns its pooled connection. The connection lives on the heap, so the
// context's pointer to it survives moves.
class PooledBlobContext : public BlobContext {
 public:
  explicit PooledBlobContext(database::PooledConnection connection)
      : BlobContext(*connection), connection_(std::move(connection)) {}

 private:
  database::PooledConnection connection_;
};

// The shared service of blobs.sqlite. Copies share the pools; no change channel, since blob
// writes are not journalled.
class BlobManager {
 public:
  explicit BlobManager(DbPools pools)
      : read_pool_(std::move(pools.read_pool)), write_pool_(std::move(pools.write_pool)) {}

  // A blob context over a read-pool connection. A pool that yields none in time gives
  // SqlPoolError with the text "Failed to get blob DB connection from pool: <the pool's text>".
  [[nodiscard]] std::expected<PooledBlobContext, ModelError> connect();

  // `work(BlobWriteContext&)` inside a transaction on the write connection (see with_blob_tx);
  // no write connection within the pool's wait gives SqlPoolError.
  template <class Work>
  auto with_tx(Work&& work) -> std::invoke_result_t<Work&, BlobWriteContext&> {
    using Result = std::invoke_result_t<Work&, BlobWriteContext&>;
    auto connection = write_pool_.get();
    if (!connection) return Result(std::unexpect, model_error(std::move(connection.error())));
    return with_blob_tx(connection->get(), work);
  }

  database::DbPool& read_pool() { return read_pool_; }
  database::DbPool& write_pool() { return write_pool_; }

 private:
  database::DbPool read_pool_;
  database::DbPool write_pool_;
};

struct Databases {
  QueryManager query_manager;
  BlobManager blob_manager;
  // The receiving end of the change channel. Dropping it (with every other owner) makes the
  // QueryManager's sends drop their runs.
  std::shared_ptr<ChangeQueue> change_rx;
};

// Opens and migrates db.sqlite, then blobs.sqlite (which is not touched when the first fails),
// then creates the change channel and the two services and runs the settings bootstrap, whose
// run (on a first start) is waiting in `change_rx` when init returns. The first failure is
// returned unchanged and every pool built so far is released.
[[nodiscard]] std::expected<Databases, ModelError> init(const std::filesystem::path& db_path,
                                                        const std::filesystem::path& blob_path);

}  // namespace quib::models
