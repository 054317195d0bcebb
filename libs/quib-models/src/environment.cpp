// Field table of the environment record and the derivation of `base` from a stored row.
#include "quib/models/environment.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The pointer parameter is unnamed and never read; its type alone picks this overload, so null is
// fine.
const RecordSchema<Environment>& record_schema(const Environment*) {
  // `base` is marked not_stored because finish_row computes it from parent_model.
  static const Field<Environment> fields[] = {
      field<&Environment::model>("model"),
      field<&Environment::id>("id"),
      field<&Environment::workspace_id>("workspaceId"),
      field<&Environment::created_at>("createdAt"),
      field<&Environment::updated_at>("updatedAt"),
      field<&Environment::name>("name"),
      field<&Environment::is_public>("public"),
      field<&Environment::base>("base").not_stored(),
      field<&Environment::parent_model>("parentModel"),
      field<&Environment::parent_id>("parentId"),
      field<&Environment::variables>("variables"),
      field<&Environment::color>("color"),
      field<&Environment::sort_priority>("sortPriority"),
  };
  static const RecordSchema schema{"Environment", fields};
  return schema;
}

// An exact, case-sensitive match: "workspace" gives true, while "Workspace" or an empty string
// gives false.
bool base_from_parent_model(std::string_view parent_model) { return parent_model == "workspace"; }

// Needs parent_model filled in first, and overwrites whatever `base` held before.
void finish_row(Environment& environment) {
  environment.base = base_from_parent_model(environment.parent_model);
}

}  // namespace quib::models
