// The front end's whole picture in one reply: settings, workspaces, key values and plugins, and,
// for a named workspace, its records of ten kinds, after making sure it has a base environment,
// a cookie jar and a meta. The reply is the list's JSON text, ASCII only, inside a JSON string.
// A workspace's records grow with its history, so each is written into the reply as it is read:
// the reply is the one copy of the listing that the program holds.
#include <malloc.h>

#include <string>
#include <vector>

#include "command_body.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/text_writer.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::ModelsWorkspaceModelsReq;
using models::ModelError;

// A reply this large leaves the allocator holding what its writing freed; handing that back
// costs a walk of the heap, which pays only after a large reply.
constexpr std::size_t kTrimAfter = std::size_t{8} << 20;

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
  std::expected<void, ModelError> add_all(std::expected<std::vector<T>, ModelError> records) {
    if (!records) return std::unexpected(std::move(records.error()));
    for (const T& record : *records) add(record);
    return {};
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

Result<std::string> workspace_models(const shell::Window& window,
                                     const ModelsWorkspaceModelsReq& request) {
  auto& queries = query_manager_state(window.app());
  ListWriter list;
  {
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    auto settings = get_settings(*db);
    if (!settings) return std::unexpected(AppError(settings.error()));
    list.add(*settings);
    if (auto done = list.add_all(list_workspaces(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
    if (auto done = list.add_all(list_key_values(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
  // No plugin runtime runs in this program yet, so the stored plugin records go out as stored.
  {
    auto db = queries.connect();
    if (!db) return std::unexpected(no_connection(db.error()));
    if (auto done = list.add_all(list_plugins(*db)); !done) {
      return std::unexpected(AppError(done.error()));
    }
  }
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

// The reply is already the JSON text of a string, so it is answered as it stands, where the
// blocking wrapper would write it as a string once more.
Future workspace_models_command(shell::Window window, ModelsWorkspaceModelsReq request) {
  auto text = co_await on_pool(window, [&] { return workspace_models(window, request); });
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}

}  // namespace

void register_workspace_model_commands(Router& router) {
  router.add<ModelsWorkspaceModelsReq>("models_workspace_models", workspace_models_command);
}

}  // namespace quib::app_client::app_commands
