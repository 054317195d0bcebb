// The fixed write transactions of the commands and tasks above the store. Each holds no rule of
// its own beyond the order of its operations; what a write does lives in its ClientDb operation.
#include "quib/models/transactions.hpp"

#include <utility>

#include "history.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/duplicates.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/graphql_introspections.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::models {
namespace {

// Source for the writes here that get none from their caller; uninstall_plugin_record also falls
// back to it when no window label is given.
const UpdateSource kBackground = UpdateSourceBackground{};

}  // namespace

std::expected<std::vector<Plugin>, ModelError> register_bundled_plugins(
    QueryManager& query_manager, std::span<const std::string> directories) {
  // The lookups, the inserts and the closing list share one transaction, so the returned list is
  // read after the plugins just stored.
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<std::vector<Plugin>, ModelError> {
    for (const std::string& directory : directories) {
      auto found = get_plugin_by_directory(db, directory);
      if (!found) return std::unexpected(std::move(found.error()));
      // A directory that already has a row is skipped and keeps its stored fields: a bundled
      // plugin whose enabled flag was turned off is not turned on again at the next registration.
      // A directory that appears twice in the span is found on its second turn.
      if (*found) continue;
      Plugin plugin;
      plugin.directory = directory;
      plugin.enabled = true;
      plugin.source = PluginSource::Bundled;
      if (auto stored = upsert_plugin(db, plugin, kBackground); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
    }
    // The result is whatever list_plugins returns, not just the plugins added by the loop.
    return list_plugins(db);
  });
}

std::expected<Plugin, ModelError> store_directory_plugin(QueryManager& query_manager,
                                                         std::string_view directory,
                                                         const UpdateSource& source) {
  // Unlike register_bundled_plugins, this makes no lookup by directory first, and the id stays at
  // its default; any matching with an existing row is left to upsert_plugin.
  Plugin plugin;
  plugin.directory = directory;
  plugin.enabled = true;
  plugin.source = PluginSource::Filesystem;
  return query_manager.with_tx([&](ClientDb& db) { return upsert_plugin(db, plugin, source); });
}

std::expected<Plugin, ModelError> store_registry_plugin(QueryManager& query_manager,
                                                        std::string_view plugin_id,
                                                        std::string_view url,
                                                        std::string_view directory) {
  // The record is built from scratch under the caller's id, not read and changed. Storing an id
  // again therefore passes enabled = true whatever the row held before, and fields not set here go
  // to upsert_plugin with their defaults.
  Plugin plugin;
  plugin.id = plugin_id;
  plugin.directory = directory;
  plugin.url = std::string(url);
  plugin.checked_at = now_utc();
  plugin.enabled = true;
  plugin.source = PluginSource::Registry;
  return query_manager.with_tx(
      [&](ClientDb& db) { return upsert_plugin(db, plugin, kBackground); });
}

std::expected<Plugin, ModelError> store_reloaded_plugin(QueryManager& query_manager,
                                                        const Plugin& plugin) {
  // The caller's copy is written as it stands, without a re-read, so it has to be current. The
  // source is the plugin one rather than kBackground, which keeps these writes distinguishable
  // from the other background writes here.
  return query_manager.with_tx(
      [&](ClientDb& db) { return upsert_plugin(db, plugin, UpdateSourcePlugin{}); });
}

std::expected<Plugin, ModelError> uninstall_plugin_record(
    QueryManager& query_manager, std::string_view plugin_id,
    std::optional<std::string_view> window_label) {
  // Only the presence of the label counts: an empty but present label still makes a window source.
  // The explicit UpdateSource conversion gives both arms of the conditional the same type.
  const UpdateSource source = window_label
                                  ? UpdateSource(UpdateSourceWindow{std::string(*window_label)})
                                  : kBackground;
  return query_manager.with_tx(
      [&](ClientDb& db) { return delete_plugin_by_id(db, plugin_id, source); });
}

std::expected<GraphQlIntrospection, ModelError> store_graphql_introspection(
    QueryManager& query_manager, std::string_view workspace_id, std::string_view request_id,
    std::optional<std::string> content, const UpdateSource& source) {
  return query_manager.with_tx([&](ClientDb& db) {
    // The content is moved out inside the callback, so the callback is good for one run only. An
    // absent content is passed on as absent, not turned into an empty text.
    return upsert_graphql_introspection_entry(db, workspace_id, request_id, std::move(content),
                                              source);
  });
}

std::expected<CookieJar, ModelError> store_websocket_cookie_jar(QueryManager& query_manager,
                                                                const CookieJar& jar) {
  return query_manager.with_tx(
      [&](ClientDb& db) { return upsert_cookie_jar(db, jar, kBackground); });
}

std::expected<std::string, ModelError> upsert_model(QueryManager& query_manager, AnyModel model,
                                                   const UpdateSource& source, BlobManager& blobs,
                                                   const std::filesystem::path& responses_dir) {
  return query_manager.with_tx([&](ClientDb& db) {
    return upsert_any_model(db, std::move(model), source, blobs, responses_dir);
  });
}

std::expected<std::string, ModelError> delete_model(QueryManager& query_manager, AnyModel model,
                                                   const UpdateSource& source, BlobManager& blobs,
                                                   const std::filesystem::path& responses_dir) {
  return query_manager.with_tx([&](ClientDb& db) {
    return delete_any_model(db, std::move(model), source, blobs, responses_dir);
  });
}

std::expected<std::string, ModelError> duplicate_model(QueryManager& query_manager,
                                                      std::string_view model_type,
                                                      std::string_view model_id,
                                                      const UpdateSource& source) {
  // The first argument selects the overload that works on a ClientDb, so this is not a recursive
  // call. Changing the lambda's parameter type would change which function is called.
  return query_manager.with_tx(
      [&](ClientDb& db) { return duplicate_model(db, model_type, model_id, source); });
}

std::expected<std::uint64_t, ModelError> delete_request_responses(QueryManager& query_manager,
                                                                  std::string_view request_id,
                                                                  const UpdateSource& source) {
  // The removal count goes back to the caller here, while the gRPC and WebSocket counterparts
  // below report success or failure alone.
  return query_manager.with_tx(
      [&](ClientDb& db) { return delete_http_responses_of_request(db, request_id, source); });
}

std::expected<void, ModelError> delete_request_grpc_connections(QueryManager& query_manager,
                                                                std::string_view request_id,
                                                                const UpdateSource& source) {
  return query_manager.with_tx(
      [&](ClientDb& db) { return delete_grpc_connections_of_request(db, request_id, source); });
}

std::expected<void, ModelError> delete_request_websocket_connections(
    QueryManager& query_manager, std::string_view request_id, const UpdateSource& source) {
  return query_manager.with_tx([&](ClientDb& db) {
    return delete_websocket_connections_of_request(db, request_id, source);
  });
}

std::expected<WorkspaceMeta, ModelError> load_workspace_meta(QueryManager& query_manager,
                                                             std::string_view workspace_id) {
  // Loading may have to create the record, so it runs in a write transaction even when the record
  // already exists. Lookup and insert share that transaction, which keeps another writer from
  // adding the record in between.
  return query_manager.with_tx(
      [&](ClientDb& db) { return get_or_create_workspace_meta(db, workspace_id); });
}

std::expected<void, ModelError> ensure_workspace_defaults(QueryManager& query_manager,
                                                          std::string_view workspace_id) {
  // Each step finds or creates one kind of default and the first failure ends the sequence. The
  // records themselves are of no use to the caller, so discard_count reduces those results to
  // success or error; the cookie jar step already returns no value.
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    if (auto done = history::discard_count(ensure_base_environment(db, workspace_id)); !done) {
      return done;
    }
    if (auto done = list_cookie_jars_or_create(db, workspace_id); !done) return done;
    return history::discard_count(get_or_create_workspace_meta(db, workspace_id));
  });
}

std::expected<void, ModelError> delete_send_history(QueryManager& query_manager,
                                                    std::string_view workspace_id,
                                                    const UpdateSource& source) {
  // The three kinds of history go in one transaction: HTTP responses, then gRPC connections, then
  // WebSocket connections. A failure in one skips those after it and is returned to the caller.
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    if (auto done =
            history::discard_count(delete_http_responses_of_workspace(db, workspace_id, source));
        !done) {
      return done;
    }
    if (auto done = delete_grpc_connections_of_workspace(db, workspace_id, source); !done) {
      return done;
    }
    return delete_websocket_connections_of_workspace(db, workspace_id, source);
  });
}

std::expected<void, ModelError> save_seen_notifications(QueryManager& query_manager,
                                                        std::string seen,
                                                        const UpdateSource& source) {
  return query_manager.with_tx([&](ClientDb& db) {
    // The caller hands over the complete value. Nothing is read and merged here, so a partial
    // value would replace what was stored under this key.
    return history::discard_count(
        set_key_value(db, "notifications", "seen", std::move(seen), source));
  });
}

// The record is both input and output. The caller fills in version, now, since and num_launches;
// the call sets changed and previous_version, and since only when the version changed. For an
// unchanged version the caller's since is written back, so it should already hold the stored date.
std::expected<void, ModelError> record_launch(QueryManager& query_manager, LaunchRecord& launch) {
  constexpr std::string_view kNamespace = "analytics";
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<void, ModelError> {
    auto last = get_key_value_string(db, kNamespace, "last_tracked_version", "");
    if (!last) return std::unexpected(std::move(last.error()));
    auto prev = get_key_value_string(db, kNamespace, "last_tracked_version_prev", "");
    if (!prev) return std::unexpected(std::move(prev.error()));
    // With "1.1" stored and "1.2" launching, changed is true, previous_version becomes "1.1" and
    // since becomes now. Launching "1.2" again gives changed = false, and previous_version is
    // still "1.1", read from the prev key. An empty stored version counts as no change, so a first
    // launch is not reported as an update.
    launch.changed = !last->empty() && *last != launch.version;
    if (launch.changed) {
      // The comparison above has to come first, as this move empties the stored version it reads.
      launch.previous_version = std::move(*last);
      launch.since = launch.now;
    } else {
      launch.previous_version = std::move(*prev);
    }
    // The record was already modified above, so when one of these writes fails the caller's copy
    // can hold values that were not stored. An unchanged launch writes the same previous version
    // back.
    if (auto done = history::discard_count(set_key_value_string(
            db, kNamespace, "last_tracked_version_prev", launch.previous_version, kBackground));
        !done) {
      return done;
    }
    if (auto done = history::discard_count(set_key_value_string(
            db, kNamespace, "last_tracked_version", launch.version, kBackground));
        !done) {
      return done;
    }
    if (auto done = history::discard_count(set_key_value_date(
            db, kNamespace, "last_tracked_version_since", launch.since, kBackground));
        !done) {
      return done;
    }
    return history::discard_count(
        set_key_value_int(db, kNamespace, "num_launches", launch.num_launches, kBackground));
  });
}

std::expected<void, ModelError> store_body_chunk(BlobManager& blobs, const BodyChunk& chunk) {
  // Chunks are written through the blob store's own transaction, separate from those of the
  // QueryManager, so a chunk and a record cannot be committed together by this call.
  return blobs.with_tx([&](BlobWriteContext& blob) { return blob.insert_chunk(chunk); });
}

}  // namespace quib::models
