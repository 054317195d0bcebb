// The generic row mapping over record field tables.
#include "quib/models/row.hpp"

namespace quib::models {
namespace {

bool is_written_first(std::string_view column) {
  return column == "created_at" || column == "updated_at";
}

}  // namespace

std::string column_name(const codec::FieldDesc& field) {
  if (!field.column.empty()) return std::string(field.column);
  std::string name;
  codec::append_snake_case(name, field.key);
  return name;
}

std::vector<std::string> column_names(const codec::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& field : schema.fields) {
    if (field.stored) names.push_back(column_name(field));
  }
  return names;
}

std::expected<void, ModelError> read_row(const database::Row& row, const codec::Schema& schema,
                                         void* record) {
  for (const auto& field : schema.fields) {
    if (!field.stored) continue;
    const std::string name = column_name(field);
    const auto index = row.index_of(name);
    if (!index) return std::unexpected(ModelError::sql_error("Invalid column name: " + name));
    if (auto s = field.from_column(row.value(*index), record); !s) {
      return std::unexpected(ModelError::sql_error("Conversion error at index " +
                                                   std::to_string(*index) + ", column " + name +
                                                   ": " + s.error().message()));
    }
  }
  return {};
}

ColumnValues insert_values(const codec::Schema& schema, const void* record) {
  ColumnValues values;
  for (const bool first_pass : {true, false}) {
    for (const auto& field : schema.fields) {
      if (!field.stored) continue;
      std::string name = column_name(field);
      if (name == "model" || name == "id" || is_written_first(name) != first_pass) continue;
      values.emplace_back(std::move(name), field.to_column(record));
    }
  }
  return values;
}

}  // namespace quib::models
