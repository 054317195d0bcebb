// Seeding the example workspace: fresh ids into the template by plain text substitution (so the
// ids inside template expressions change too), then one batch upsert.
#include "quib/models/example_workspace.hpp"

#include <string>
#include <utility>

#include "quib/codec/codec.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/batch.hpp"

namespace quib::models {
namespace {

struct Placeholder {
  // Written without the braces; the substitution loop adds them, so WORKSPACE here matches
  // {{WORKSPACE}} in the template.
  std::string_view name;
  // Handed to the id generator and shared between rows: both environments use "ev", for example,
  // so it does not identify a placeholder.
  std::string_view prefix;
};

// Replaced in this order, each by one id shared by all its occurrences.
constexpr Placeholder kPlaceholders[] = {
    {"WORKSPACE", "wk"},
    {"ENV_BASE", "ev"},
    {"ENV_USER_2", "ev"},
    {"FOLDER_BASICS", "fl"},
    {"FOLDER_VARIABLES", "fl"},
    {"FOLDER_CHAINING", "fl"},
    {"FOLDER_AUTH", "fl"},
    {"RQ_LIST_POSTS", "rq"},
    {"RQ_GET_POST", "rq"},
    {"RQ_CREATE_POST", "rq"},
    {"RQ_CURRENT_USER", "rq"},
    {"RQ_LIST_USERS", "rq"},
    {"RQ_POSTS_BY_FIRST_USER", "rq"},
    {"RQ_TODOS", "rq"},
    {"RQ_LOG_IN", "rq"},
    {"RQ_ME", "rq"},
};

// Edits `text` in place, resuming the search after the inserted text, so a `to` that contains
// `from` is not expanded again. `from` must not be empty: an empty one matches at every position,
// and with a non-empty `to` the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Each call generates new ids, so seeding twice asks for two separate workspaces rather than an
// update of the first. The template is parsed before the transaction starts, so a parse error
// returns with nothing written.
std::expected<BatchUpsertResult, ModelError> seed_example_workspace(QueryManager& query_manager,
                                                                    const UpdateSource& source) {
  // A private copy, because the template is a read-only view and the substitution changes the
  // text's length.
  std::string text(example_workspace_template());
  for (const Placeholder& placeholder : kPlaceholders) {
    // The id is generated once per placeholder, before the replacing starts, which keeps a
    // record's own `id` equal to every reference to it. It goes into raw JSON text, inside string
    // quotes, so it must hold no character that JSON would need escaped. The closing braces stop a
    // name from matching the start of a longer one.
    replace_all(text, "{{" + std::string(placeholder.name) + "}}",
                generate_prefixed_model_id(placeholder.prefix));
  }
  auto resources = codec::from_json_text<WorkspaceExportResources>(text);
  if (!resources) return std::unexpected(ModelError::from_json(resources.error()));
  // The lists are moved out of `resources`, captured by reference, so this lambda is good for one
  // run only.
  return query_manager.with_tx([&](ClientDb& db) {
    return batch_upsert(db, std::move(resources->workspaces), std::move(resources->environments),
                        std::move(resources->folders), std::move(resources->http_requests),
                        std::move(resources->grpc_requests),
                        std::move(resources->websocket_requests), source);
  });
}

}  // namespace quib::models
