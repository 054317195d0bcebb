// The field table of the six lists of workspace content.
#include "quib/models/batch_upsert.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The unnamed pointer is never read: its type alone picks the overload.
const RecordSchema<BatchUpsertResult>& record_schema(const BatchUpsertResult*) {
  // The table and the schema built from it are static, so the returned reference stays valid after
  // the call. None of the lists is marked required() here.
  static const Field<BatchUpsertResult> fields[] = {
      field<&BatchUpsertResult::workspaces>("workspaces"),
      field<&BatchUpsertResult::environments>("environments"),
      field<&BatchUpsertResult::folders>("folders"),
      field<&BatchUpsertResult::http_requests>("httpRequests"),
      field<&BatchUpsertResult::grpc_requests>("grpcRequests"),
      field<&BatchUpsertResult::websocket_requests>("websocketRequests"),
  };
  static const RecordSchema schema{"BatchUpsertResult", fields};
  return schema;
}

}  // namespace quib::models
