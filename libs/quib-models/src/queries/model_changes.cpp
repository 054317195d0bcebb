#include "quib/models/queries/model_changes.hpp"

#include "quib/changes/journal.hpp"
#include "quib/codec/codec.hpp"

namespace quib::models {

std::expected<std::vector<ModelChangeRow>, ModelError> list_model_changes_since(
    ClientDbReader& db, std::string_view created_at, std::int64_t id, std::int64_t limit) {
  auto read = changes::read_since(db.connection(), created_at, id, limit);
  if (!read) return std::unexpected(model_error(std::move(read.error())));
  std::vector<ModelChangeRow> rows;
  rows.reserve(read->size());
  for (changes::JournalRow& row : *read) {
    ModelChangeRow change{row.id, std::move(row.created_at), ModelPayload{}};
    auto payload = codec::from_json_text<ModelPayload>(row.payload);
    if (payload) {
      change.payload = std::move(*payload);
    } else {
      change.payload = std::unexpected(ModelError::sql_error(
          "Conversion error from type Text at index: 2, " + payload.error().message()));
    }
    rows.push_back(std::move(change));
  }
  return rows;
}

std::expected<std::int64_t, ModelError> prune_model_changes(ClientDb& db, std::int64_t hours) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  auto pruned = changes::prune(db.db().transaction().connection(), hours);
  if (!pruned) return std::unexpected(model_error(std::move(pruned.error())));
  return *pruned;
}

}  // namespace quib::models
