// The generic row mapping over record field tables.
#include "quib/models/row.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "quib/codec/utf8.hpp"

namespace quib::models {
namespace {

// The two timestamps lead the write order. make_schema_columns compares this result with the pass
// it is in, so a column is taken in exactly one of the two passes.
bool is_written_first(std::string_view column) {
  return column == "created_at" || column == "updated_at";
}

// The names list has one slot for each schema field, left empty for a field that is not stored, so
// the same index works on schema.fields and on names. The written list holds such field indexes,
// not names, in the order the columns are to be written.
SchemaColumns make_schema_columns(const codec::Schema& schema) {
  SchemaColumns columns;
  columns.names.reserve(schema.fields.size());
  for (const auto& field : schema.fields) {
    columns.names.push_back(field.stored ? column_name(field) : std::string());
  }
  // Two passes keep the declared order within each group. For stored fields model, id, name,
  // created_at, updated_at the first pass adds 3 and 4 and the second adds 2, giving {3, 4, 2}.
  for (const bool first_pass : {true, false}) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      if (!schema.fields[i].stored) continue;
      const std::string& name = columns.names[i];
      // Because model and id never enter the written list, insert_values returns no value for
      // either of them.
      if (name == "model" || name == "id" || is_written_first(name) != first_pass) continue;
      columns.written.push_back(i);
    }
  }
  return columns;
}

}  // namespace

// An explicit column name wins. Otherwise the name is derived from the JSON key, so "createdAt"
// gives the "created_at" that is_written_first looks for, and renaming a key also renames its
// column.
std::string column_name(const codec::FieldDesc& field) {
  if (!field.column.empty()) return std::string(field.column);
  std::string name;
  codec::append_snake_case(name, field.key);
  return name;
}

const SchemaColumns& schema_columns(const codec::Schema& schema) {
  // Field tables are static, so their address names them; entries are never removed, so the
  // references handed out stay valid.
  static std::mutex mutex;
  static std::unordered_map<const codec::Schema*, std::unique_ptr<const SchemaColumns>> known;
  // The lock is held during the build too, so two threads that ask for the same new schema cannot
  // both fill its slot. Nothing called from the build may come back here, as std::mutex is not
  // recursive.
  const std::lock_guard lock(mutex);
  // A miss inserts a null pointer. Should the build throw, the slot stays null and the next call
  // builds again.
  auto& slot = known[&schema];
  if (!slot) slot = std::make_unique<const SchemaColumns>(make_schema_columns(schema));
  return *slot;
}

// Returns copies in field order, not in write order, and includes model and id where they are
// stored.
std::vector<std::string> column_names(const codec::Schema& schema) {
  std::vector<std::string> names;
  for (const auto& name : schema_columns(schema).names) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Prepares the map for rows shaped like this one and must run before read. The cached positions
// are kept only if the schema is the same object and the row has the same column names in the same
// order; otherwise everything is rebuilt.
void ColumnMap::fit(const database::Row& row, const codec::Schema& schema) {
  const int count = row.column_count();
  // The sizes are compared before the names because the loop below indexes seen_ up to count.
  if (schema_ == &schema && seen_.size() == static_cast<std::size_t>(count)) {
    bool same = true;
    for (int i = 0; i < count && same; ++i) same = row.column_name(i) == seen_[i];
    if (same) return;
  }
  schema_ = &schema;
  columns_ = &schema_columns(schema);
  seen_.clear();
  for (int i = 0; i < count; ++i) seen_.emplace_back(row.column_name(i));
  // A field left at -1 has no column in this row, which read reports as an error if the field is
  // stored. Row columns that match no field are ignored.
  index_.assign(schema.fields.size(), -1);
  for (std::size_t f = 0; f < schema.fields.size(); ++f) {
    if (!schema.fields[f].stored) continue;
    // The first column of the name, as a lookup by name finds.
    for (int i = 0; i < count; ++i) {
      if (seen_[i] == columns_->names[f]) {
        index_[f] = i;
        break;
      }
    }
  }
}

// Relies on the schema, names and positions left by the last fit, so the row must have the layout
// fitted then. The record pointer carries no type and must point to the record type the schema
// describes. Reading stops at the first failure with the earlier fields already filled in, so a
// record is complete only on success.
std::expected<void, ModelError> ColumnMap::read(const database::Row& row, void* record) const {
  const auto& fields = schema_->fields;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const auto& field = fields[f];
    if (!field.stored) continue;
    const int index = index_[f];
    const std::string& name = columns_->names[f];
    if (index < 0) return std::unexpected(ModelError::sql_error("Invalid column name: " + name));
    database::Value value = row.value(index);
    // A text an earlier version stored with a peer's bytes as they came reads as U+FFFD there:
    // refused, the record would be lost to every reader for good.
    if (auto* text = std::get_if<std::string>(&value)) codec::repair_utf8(*text);
    // The index in the error text is the column's position in the row, which can differ from the
    // field's position in the schema.
    if (auto s = field.from_column(std::move(value), record); !s) {
      return std::unexpected(ModelError::sql_error("Conversion error at index " +
                                                   std::to_string(index) + ", column " + name +
                                                   ": " + s.error().message()));
    }
  }
  return {};
}

// The maps belong to the thread, so fitting and reading them needs no lock; the shared lock in
// schema_columns is taken only when fit has to rebuild.
std::expected<void, ModelError> read_row(const database::Row& row, const codec::Schema& schema,
                                         void* record) {
  // One map per schema and thread: rows of the same table mostly come with the same columns.
  thread_local std::unordered_map<const codec::Schema*, ColumnMap> maps;
  ColumnMap& map = maps[&schema];
  map.fit(row, schema);
  return map.read(row, record);
}

// The field argument is an unchecked index into schema.fields. It should name a stored field,
// since the error text takes the column name from the list that is empty for others.
std::expected<database::Value, ModelError> column_value(const codec::Schema& schema,
                                                        std::size_t field, const void* record) {
  auto value = schema.fields[field].to_column(record);
  if (!value) {
    return std::unexpected(ModelError::json_error(
        "column " + schema_columns(schema).names[field] + ": " + value.error().message()));
  }
  return std::move(*value);
}

// Pairs come out in written order, timestamps first. One value that fails to convert ends the call
// with its error, and the values gathered so far are dropped.
std::expected<ColumnValues, ModelError> insert_values(const codec::Schema& schema,
                                                      const void* record) {
  const SchemaColumns& columns = schema_columns(schema);
  ColumnValues values;
  values.reserve(columns.written.size());
  for (const std::size_t i : columns.written) {
    auto value = column_value(schema, i, record);
    if (!value) return std::unexpected(std::move(value.error()));
    values.emplace_back(columns.names[i], std::move(*value));
  }
  return values;
}

}  // namespace quib::models
