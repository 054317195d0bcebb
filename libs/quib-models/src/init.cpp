/*
 * Opens the main and the blob SQLite databases and brings them to a usable state at startup. Each
 * gets a read pool whose connections refuse changes and a write pool of one connection, on which
 * the migrations run. For the main database the journal clock starts after the migrations and
 * before the settings row is fetched or created, the first step that may write a record. Errors
 * travel back as values, and the first one ends the startup. Afterwards the two managers hand out
 * read connections through their connect methods.
 */
#include "quib/models/init.hpp"

#include <spdlog/spdlog.h>

#include "quib/changes/journal.hpp"
#include "quib/codec/codec.hpp"
#include "quib/database/transaction.hpp"
#include "quib/models/log.hpp"
#include "quib/models/migrate.hpp"
#include "quib/models/queries/get_or_create.hpp"

namespace quib::models {
namespace {

std::string debug_form(const std::filesystem::path& path) {
  std::string out;
  codec::Codec<std::string>::write_debug(out, path.string());
  return out;
}

// The write pool's one connection for a migration runner; nothing else uses it yet.
template <class Runner>
std::expected<void, ModelError> migrate_on(database::DbPool& write_pool, Runner run) {
  // The handle is released when this call ends. That matters because the pool holds a single
  // connection and init comes here twice for the main database: a handle kept any longer would
  // leave the second call with nothing to take.
  auto connection = write_pool.get();
  if (!connection) return std::unexpected(model_error(std::move(connection.error())));
  return run(connection->get());
}

// The journal's clock for this boot, before any write journals a row.
std::expected<void, ModelError> start_journal_clock(database::Connection& connection) {
  auto transaction = database::Transaction::begin(connection);
  if (!transaction) return std::unexpected(model_error(std::move(transaction.error())));
  // Works on the connection that the transaction above was begun on. An error returns before the
  // commit, so a clock that failed to start is not committed.
  if (auto started = changes::start_clock(connection, changes::current_boot_id(), changes::boot_clock_now(),
                                          std::chrono::system_clock::now());
      !started) {
    return std::unexpected(model_error(std::move(started.error())));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(model_error(std::move(committed.error())));
  }
  return {};
}

}  // namespace

// Gathers the arguments into PoolOptions and turns a pool error into a ModelError, so callers deal
// with one error type.
std::expected<database::DbPool, ModelError> build_db_pool(const std::filesystem::path& path,
                                                          std::size_t max_connections,
                                                          std::size_t idle_connections,
                                                          ConnectionSetup setup,
                                                          bool checkpoint_in_background) {
  database::PoolOptions options;
  options.path = path.string();
  options.max_size = max_connections;
  options.min_idle = idle_connections;
  options.setup = std::move(setup);
  options.checkpoint_in_background = checkpoint_in_background;
  auto pool = database::DbPool::open(std::move(options));
  if (pool) return std::move(*pool);
  // Io (directory), SqlError (a file SQLite cannot use) or Database (fill timed out).
  return std::unexpected(model_error(std::move(pool.error())));
}

// The two size arguments apply to the read pool alone. The write pool is fixed at one connection,
// so writers take turns.
std::expected<DbPools, ModelError> open_db_pools(const std::filesystem::path& path,
                                                 std::size_t max_connections,
                                                 std::size_t idle_connections,
                                                 ConnectionSetup setup) {
  // Copies `setup`, because the write pool's lambda below takes the original by move. With the
  // order reversed, this one would capture a moved-from function.
  auto read_pool = build_db_pool(
      path, max_connections, idle_connections,
      [setup](database::Connection& connection) -> std::expected<void, database::Error> {
        if (setup) {
          if (auto done = setup(connection); !done) return done;
        }
        // Set after `setup` has run: query_only makes SQLite refuse changes to the database, so a
        // setup step that writes would fail if this came first.
        return connection.execute("PRAGMA query_only = ON");
      });
  if (!read_pool) return std::unexpected(std::move(read_pool.error()));
  // The writes' pool checkpoints on a thread of its own: a send's commit never copies the log.
  // Its statement journals stay in memory: a many-row insert that touches more than 64 KiB of
  // existing pages (random ids land on a new index page each) would otherwise write its undo
  // pages to a temporary file, a system call per page.
  auto write_pool = build_db_pool(
      path, 1, 1,
      [setup = std::move(setup)](database::Connection& connection) -> std::expected<void, database::Error> {
        if (setup) {
          if (auto done = setup(connection); !done) return done;
        }
        return connection.execute("PRAGMA temp_store = MEMORY");
      },
      true);
  if (!write_pool) return std::unexpected(std::move(write_pool.error()));
  return DbPools{std::move(*read_pool), std::move(*write_pool)};
}

// SQLite keeps application-defined functions per connection, so they are registered in the setup
// hook, for readers and the writer alike. The blob database uses the plain init_connection and
// does not get them.
std::expected<void, database::Error> init_main_connection(database::Connection& connection) {
  if (auto done = database::init_connection(connection); !done) return done;
  if (auto registered = register_sql_functions(connection); !registered) {
    return std::unexpected(database::Error::sql(registered.error().payload()));
  }
  return {};
}

// The pooled connection moves into the returned reader, which then owns it. A caller that keeps
// the reader for long also keeps one slot of the read pool.
std::expected<ClientDbReader, ModelError> QueryManager::connect() {
  auto connection = read_pool_.get();
  if (!connection) {
    return std::unexpected(ModelError::sql_pool_error(
        "Failed to get a new DB connection from the pool: " + connection.error().text));
  }
  return ClientDbReader(std::move(*connection));
}

std::expected<PooledBlobContext, ModelError> BlobManager::connect() {
  auto connection = read_pool_.get();
  if (!connection) {
    return std::unexpected(ModelError::sql_pool_error(
        "Failed to get blob DB connection from pool: " + connection.error().text));
  }
  return PooledBlobContext(std::move(*connection));
}

// Makes sure a settings record can be had before startup ends. Only a failed transaction is an
// error; a stored row that does not read is logged and startup goes on.
std::expected<void, ModelError> bootstrap_settings(QueryManager& query_manager) {
  // Declared outside the lambda so that it can still be read once the transaction is over.
  std::optional<ModelError> damage;
  auto settings = query_manager.with_tx(
      [&](ClientDb& db) { return get_or_create_settings(db, UpdateSourceBackground{}, &damage); });
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (damage) {
    log().warn("The stored settings do not read ({}); the default settings are used, and the "
               "stored row stays as it is until a setting is changed",
               damage->message());
  }
  return {};
}

std::expected<Databases, ModelError> init(const std::filesystem::path& db_path,
                                          const std::filesystem::path& blob_path) {
  log().info("Initializing app database {}", debug_form(db_path));
  auto main_pools = open_db_pools(db_path, kMainReadPoolMax, kMainReadPoolIdle,
                                  init_main_connection);
  if (!main_pools) return std::unexpected(std::move(main_pools.error()));
  // Runs on the write pool, since the read connections are already set to query_only and would
  // refuse the schema changes.
  auto migrated = migrate_on(main_pools->write_pool, [](database::Connection& connection) {
    return run_migrations(connection);
  });
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  migrated = migrate_on(main_pools->write_pool, start_journal_clock);
  if (!migrated) return std::unexpected(std::move(migrated.error()));

  log().info("Initializing blobs database {}", debug_form(blob_path));
  auto blob_pools = open_db_pools(blob_path, kBlobReadPoolMax, kBlobReadPoolIdle,
                                  database::init_connection);
  if (!blob_pools) return std::unexpected(std::move(blob_pools.error()));
  migrated = migrate_on(blob_pools->write_pool, [](database::Connection& connection) {
    return run_blob_migrations(connection);
  });
  if (!migrated) return std::unexpected(std::move(migrated.error()));

  // Shared between the sender inside QueryManager and the returned Databases, so the queue lives
  // as long as either of them holds it.
  auto change_rx = std::make_shared<ChangeQueue>();
  Databases databases{
      QueryManager(std::move(*main_pools), std::make_shared<ChangeSender>(change_rx)),
      BlobManager(std::move(*blob_pools)), change_rx};
  // Comes last, as it needs the finished QueryManager as well as the migrated schema. On failure
  // `databases` is destroyed on return, and both sets of pools with it.
  if (auto bootstrapped = bootstrap_settings(databases.query_manager); !bootstrapped) {
    return std::unexpected(std::move(bootstrapped.error()));
  }
  return databases;
}

}  // namespace quib::models
