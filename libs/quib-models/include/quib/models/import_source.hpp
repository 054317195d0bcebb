// Where an imported workspace came from, so the same source can be imported again and matched
// against what the earlier import made; and the links from the source's resources to records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kImportSourceUpdateColumns[] = {
    "updated_at",
    "importer",
    "origin",
    "origin_label",
    "last_imported_at",
};

// Reads start from the plain zero values: an absent `model` is empty, not "import_source", and
// an absent `last_imported_at` is the epoch, never none.
struct ImportSource {
  static constexpr RecordKind kind{"import_source", "im", "import_sources",
                                   kImportSourceUpdateColumns, kWorkspaceColumn};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string importer;
  std::string origin;         // the URL, or the canonical path of the file or directory
  std::string origin_label;   // what the user is shown: the URL itself, or the file name
  DateTime last_imported_at;  // stored unchanged, whoever writes
  bool operator==(const ImportSource&) const = default;
};
const codec::RecordSchema<ImportSource>& record_schema(const ImportSource*);

// One resource of a source, under the importer's key, linked to the record the import made of
// it. Keyed by (import_source_id, source_key), so it has no id. Its field table serves the row
// mapping of `import_source_resources`; no JSON form of it is promised.
struct ImportSourceResource {
  std::string model;
  DateTime created_at;
  DateTime updated_at;
  std::string import_source_id;
  std::string source_key;
  std::string model_type;
  std::optional<std::string> model_id;      // none: the user chose not to import the resource
  std::optional<std::string> content_hash;  // none: never recorded
  bool operator==(const ImportSourceResource&) const = default;
};
const codec::RecordSchema<ImportSourceResource>& record_schema(const ImportSourceResource*);

}  // namespace quib::models
