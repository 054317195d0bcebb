// Field table of the GraphQL introspection record.
#include "quib/models/graphql_introspection.hpp"

namespace quib::models {

using codec::field;
using codec::FieldDesc;
using codec::Schema;

const Schema& record_schema(const GraphQlIntrospection*) {
  static const FieldDesc fields[] = {
      field<&GraphQlIntrospection::model>("model"),
      field<&GraphQlIntrospection::id>("id"),
      field<&GraphQlIntrospection::created_at>("createdAt"),
      field<&GraphQlIntrospection::updated_at>("updatedAt"),
      field<&GraphQlIntrospection::workspace_id>("workspaceId"),
      field<&GraphQlIntrospection::request_id>("requestId"),
      field<&GraphQlIntrospection::content>("content"),
  };
  static const Schema schema{"GraphQlIntrospection", fields};
  return schema;
}

}  // namespace quib::models
