// The front end's whole picture in one reply: settings, workspaces, key values and plugins (as
// the plugin manager resolves them), and, for a named workspace, its records of ten kinds, after
// making sure it has a base environment, a cookie jar and a meta. The reply is the list's JSON
// text, ASCII only, inside a JSON string. A workspace's records grow with its history, so each
// is written into the reply as it is read: the reply is the one copy of them the program holds.
#include <malloc.h>

#include <string>
#include <vector>

#include "command_body.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/text_writer.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::ModelsWorkspaceModelsReq;
using models::AnyModel;
using models::ModelError;

// A reply this large leaves the allocator holding what its writing freed; handing that back
// costs a walk of the heap, which pays only after a large reply.
constexpr std::size_t kTrimAfter = std::size_t{8} << 20;

template <class T>
std::expected<void, ModelError> append(std::vector<AnyModel>& out,
                                       std::expected<std::vector<T>, ModelError> records) {
  if (!records) return std::unexpected(std::move(records.error()));
  for (auto& record : *records) out.emplace_back(std::move(record));
  return {};
}

// The list's text, each record appended as JSON text inside the reply's string.
class ListWriter {
 public:
  ListWriter() { text_.append("["); }

  template <class T>
  void add(const T& record) {
    piece_.clear();
    if (count_++ > 0) piece_.push_back(',');
    codec::append_json_text(piece_, record);
    text_.append(piece_);
  }

  template <class T>
  std::expected<void, ModelError> add_workspace(models::ClientDbReader& db,
                                                const std::string& workspace_id) {
    return models::visit_workspace_records<T>(db, workspace_id,
                                              [this](T&& record) { add(record); });
  }

  std::string take() {
    text_.append("]");
    return text_.take();
  }

 private:
  codec::JsonTextInString text_;
  std::string piece_;  // one record's text, reused
  std::size_t count_ = 0;
};

// The three records every workspace must have; created (source background) when missing.
std::expected<void, ModelError> ensure_workspace_records(models::QueryManager& queries,
                                                         const std::string& workspace_id) {
  return queries.with_tx([&](models::ClientDb& db) -> std::expected<void, ModelError> {
    if (auto base = ensure_base_environment(db, workspace_id); !base) {
      return std::unexpected(std::move(base.error()));
    }
    if (auto jars = list_cookie_jars_or_create(db, workspace_id); !jars) return jars;
    if (auto meta = get_or_create_workspace_meta(db, workspace_id); !meta) {
      return std::unexpected(std::move(meta.error()));
    }
    return {};
  });
}

std::expected<void, ModelError> add_workspace_records(models::ClientDbReader& db,
                                                      ListWriter& out, const std::string& id) {
  using namespace models;
  if (auto done = out.add_workspace<CookieJar>(db, id); !done) return done;
  if (auto done = out.add_workspace<Environment>(db, id); !done) return done;
  if (auto done = out.add_workspace<Folder>(db, id); !done) return done;
  if (auto done = out.add_workspace<GrpcConnection>(db, id); !done) return done;
  if (auto done = out.add_workspace<GrpcRequest>(db, id); !done) return done;
  if (auto done = out.add_workspace<HttpRequest>(db, id); !done) return done;
  if (auto done = out.add_workspace<HttpResponse>(db, id); !done) return done;
  if (auto done = out.add_workspace<WebsocketConnection>(db, id); !done) return done;
  if (auto done = out.add_workspace<WebsocketRequest>(db, id); !done) return done;
  return out.add_workspace<WorkspaceMeta>(db, id);
}

// Settings, workspaces and key values, then the stored plugin records.
Result<std::vector<AnyModel>> stored_models(const shell::Window& window) {
  auto& queries = query_manager_state(window.app());
  std::vector<AnyModel> list;
  {
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    auto settings = get_settings(*db);
    if (!settings) return std::unexpected(AppError(settings.error()));
    list.emplace_back(std::move(*settings));
    if (auto done = append(list, list_workspaces(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
    if (auto done = append(list, list_key_values(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
  return list;
}

// The reply: `head`, then the workspace's records after its ensure step, each written as it is
// read.
Result<std::string> finish_workspace_models(const shell::Window& window,
                                            const std::vector<AnyModel>& head,
                                            const ModelsWorkspaceModelsReq& request) {
  auto& queries = query_manager_state(window.app());
  ListWriter list;
  for (const AnyModel& record : head) list.add(record);
  if (request.workspace_id) {
    if (auto ensured = ensure_workspace_records(queries, *request.workspace_id); !ensured) {
      return std::unexpected(AppError(ensured.error()));
    }
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    if (auto done = add_workspace_records(*db, list, *request.workspace_id); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
  std::string reply = list.take();
  if (reply.size() >= kTrimAfter) malloc_trim(0);
  return reply;
}

// No connection is held while the plugin manager is awaited: it may still be booting.
Future workspace_models(shell::Window window, ModelsWorkspaceModelsReq request) {
  auto stored = co_await on_pool(window, [&]() -> Result<std::pair<std::vector<AnyModel>, std::vector<models::Plugin>>> {
    auto list = stored_models(window);
    if (!list) return std::unexpected(std::move(list.error()));
    auto db = query_manager_state(window.app()).connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    auto plugins = list_plugins(*db);
    if (!plugins) return std::unexpected(AppError(plugins.error()));
    return std::pair{std::move(*list), std::move(*plugins)};
  });
  if (!stored) co_return std::unexpected(stored.error().message());
  auto& [list, records] = *stored;
  // Resolved by the manager (bundled directories that are gone drop out, one record per
  // plugin); as stored when the runtime did not start.
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (manager) {
    auto resolving = manager->read_plugin_dirs(std::move(records));
    records = co_await std::move(resolving);
  }
  for (auto& record : records) list.emplace_back(std::move(record));
  auto text = co_await on_pool(window, [&]() -> Result<std::string> {
    return finish_workspace_models(window, list, request);
  });
  if (!text) co_return std::unexpected(text.error().message());
  // Already the JSON text of a string: answered as it stands.
  co_return std::move(*text);
}

}  // namespace

void register_workspace_model_commands(Router& router) {
  router.add<ModelsWorkspaceModelsReq>("models_workspace_models", workspace_models);
}

}  // namespace quib::app_client::app_commands
