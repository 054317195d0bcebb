// The export document's field table and its pretty layout. The records are written compact by
// their own tables, which keep each record's member order, and then laid out; the value tree
// would sort the members by name.
#include "quib/models/workspace_export.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

const RecordSchema<WorkspaceExport>& record_schema(const WorkspaceExport*) {
  static const Field<WorkspaceExport> fields[] = {
      field<&WorkspaceExport::quib_version>("quibVersion"),
      field<&WorkspaceExport::quib_schema>("quibSchema"),
      field<&WorkspaceExport::timestamp>("timestamp"),
      field<&WorkspaceExport::resources>("resources"),
  };
  static const RecordSchema schema{"WorkspaceExport", fields};
  return schema;
}

std::string pretty_json_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t depth = 0;
  const auto new_line = [&] {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copied whole: an escaped quotation mark does not end the string.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact, start, i - start + 1);
        break;
      }
      case '{':
      case '[':
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(c);
          out.push_back(compact[++i]);
          break;
        }
        out.push_back(c);
        ++depth;
        new_line();
        break;
      case '}':
      case ']':
        --depth;
        new_line();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        new_line();
        break;
      case ':': out += ": "; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

std::string write_workspace_export(const WorkspaceExport& document) {
  return pretty_json_text(codec::to_json_text(document));
}

}  // namespace quib::models
