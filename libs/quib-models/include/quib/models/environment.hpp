// A named set of variables that templates refer to. An environment hangs off the workspace (the
// base environment), off the base environment (a sub-environment) or off a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kEnvironmentUpdateColumns[] = {
    "updated_at",
    "parent_id",
    "parent_model",
    "color",
    "name",
    "public",
    "variables",
    "sort_priority",
};

// Reads start from the plain zero values: an absent `model` is empty, not "environment".
struct Environment {
  static constexpr RecordKind kind{"environment", "ev", "environments",
                                   kEnvironmentUpdateColumns, kWorkspaceColumn};

  std::string model;
  std::string id;
  std::string workspace_id;
  DateTime created_at;
  DateTime updated_at;
  std::string name;
  bool is_public = false;  // JSON "public"; a private environment is left out of exports
  // Not stored: a row derives it from `parent_model` (base_from_parent_model). JSON reads and
  // writes it as a plain flag, so a value read from JSON does not survive storing.
  bool base = false;
  std::string parent_model;  // "workspace", "environment" or "folder"; never checked here
  std::optional<std::string> parent_id;
  std::vector<EnvironmentVariable> variables;
  std::optional<std::string> color;
  double sort_priority = 0;
  bool operator==(const Environment&) const = default;
};
const codec::RecordSchema<Environment>& record_schema(const Environment*);

// ---- rows of `environments` -------------------------------------------------------------------
// Damaged `variables` text reads as no variables (the generic row mapping).

// The `base` of a stored row: exactly "workspace", same case.
bool base_from_parent_model(std::string_view parent_model);

// Derives `base` once a row is read (found by from_row).
void finish_row(Environment& environment);

}  // namespace quib::models
