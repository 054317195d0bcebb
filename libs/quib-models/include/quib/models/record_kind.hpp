// What one stored record kind is in the database: its `model` tag, the prefix of its generated
// ids, its table, and how the generic upsert writes it. Each record type declares its kind once,
// as the static member `kind`, next to its fields; the kind list, the any-model union's tags, the
// id prefixes and the table statements are all derived from those declarations.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quib::models {

struct RecordKind {
  std::string_view model;                     // the `model` tag: "http_request"
  std::optional<std::string_view> id_prefix;  // "rq"; none for settings, whose one id is fixed
  std::string_view table;                     // "http_requests"
  // The columns an upsert overwrites on a stored id, `updated_at` first, in SET order.
  std::span<const std::string_view> update_columns;
  // Columns written when the row is created and never again (besides `id` and `created_at`).
  std::span<const std::string_view> insert_only = {};
  // Lists come newest first, except where the kind reads oldest first (a response's timeline).
  bool ascending = false;

  static constexpr std::string_view id_column = "id";
  static constexpr std::string_view order_column = "created_at";

  // Whether an upsert writes this column at all (the id aside).
  constexpr bool writes(std::string_view column) const {
    if (column == order_column) return true;
    for (const std::string_view c : update_columns) {
      if (c == column) return true;
    }
    for (const std::string_view c : insert_only) {
      if (c == column) return true;
    }
    return false;
  }
};

// Insert-only column sets shared by several kinds.
inline constexpr std::string_view kWorkspaceColumn[] = {"workspace_id"};
inline constexpr std::string_view kWorkspaceRequestColumns[] = {"workspace_id", "request_id"};
inline constexpr std::string_view kWorkspaceRequestConnectionColumns[] = {
    "workspace_id", "request_id", "connection_id"};

}  // namespace quib::models
