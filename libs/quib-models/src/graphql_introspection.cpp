// Field table of the GraphQL introspection record.
#include "quib/models/graphql_introspection.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

const RecordSchema<GraphQlIntrospection>& record_schema(const GraphQlIntrospection*) {
  // No entry names a codec or a column rule, so each member's own type decides how it is read and
  // written.
  static const Field<GraphQlIntrospection> fields[] = {
      field<&GraphQlIntrospection::model>("model"),
      field<&GraphQlIntrospection::id>("id"),
      field<&GraphQlIntrospection::created_at>("createdAt"),
      field<&GraphQlIntrospection::updated_at>("updatedAt"),
      field<&GraphQlIntrospection::workspace_id>("workspaceId"),
      field<&GraphQlIntrospection::request_id>("requestId"),
      field<&GraphQlIntrospection::content>("content"),
  };
  // Built on the first call. The language guards the initialisation of local statics, so threads
  // that arrive together still share one schema.
  static const RecordSchema schema{"GraphQlIntrospection", fields};
  return schema;
}

}  // namespace quib::models
