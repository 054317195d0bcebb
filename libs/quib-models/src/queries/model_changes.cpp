#include "quib/models/queries/model_changes.hpp"

namespace quib::models {

std::expected<std::vector<changes::ModelChangeRow>, ModelError> list_model_changes_since(
    ClientDbReader& db, std::string_view created_at, std::int64_t id, std::int64_t limit) {
  return changes::read_since(db.connection(), created_at, id, limit);
}

std::expected<std::int64_t, ModelError> prune_model_changes(ClientDb& db, std::int64_t hours) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  return changes::prune(db.db().transaction().connection(), hours);
}

}  // namespace quib::models
