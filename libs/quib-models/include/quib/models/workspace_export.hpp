// The export document: chosen workspaces with their environments, folders and requests, as one
// JSON text in a fixed pretty layout (two spaces a level, ": " after a name, "[]" and "{}" when
// empty, no line break after the closing brace). Collecting it from the database is a query
// (queries/workspace_export.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "quib/models/batch_upsert.hpp"

namespace quib::models {

inline constexpr std::int64_t kWorkspaceExportSchema = 4;

struct WorkspaceExport {
  std::string quib_version;
  std::int64_t quib_schema = kWorkspaceExportSchema;
  DateTime timestamp;  // UTC, when the collection started
  WorkspaceExportResources resources;
  bool operator==(const WorkspaceExport&) const = default;
};
const codec::RecordSchema<WorkspaceExport>& record_schema(const WorkspaceExport*);

// The document's text, members in declaration order at every depth.
std::string write_workspace_export(const WorkspaceExport& document);

// Compact JSON text (as the codec writes it: no white space outside strings) in the export's
// pretty layout.
std::string pretty_json_text(std::string_view compact);

}  // namespace quib::models
