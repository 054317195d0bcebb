// The GraphQL schema a server reported for one HTTP request (model "graphql_introspection", ids
// "gi_..."), kept so that completion and documentation need not ask the server again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kGraphQlIntrospectionUpdateColumns[] = {"updated_at", "content"};

// Every member reads as its plain default when absent; `model` too stays empty. The row
// mapping is the generic one: `content` is NULL for none.
struct GraphQlIntrospection {
  static constexpr RecordKind kind{"graphql_introspection", "gi", "graphql_introspections",
                                   kGraphQlIntrospectionUpdateColumns, kWorkspaceRequestColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string request_id;
  // The introspection result as the server sent it (JSON text), kept as text; none while no
  // schema is known, which is not the same as an empty text.
  std::optional<std::string> content;
  bool operator==(const GraphQlIntrospection&) const = default;
};
const codec::RecordSchema<GraphQlIntrospection>& record_schema(const GraphQlIntrospection*);

}  // namespace quib::models
