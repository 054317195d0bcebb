// Field tables of the record commands' requests.
#include "quib/commands/requests.hpp"

#include "quib/codec/codec.hpp"

namespace quib::commands {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Gives each request type its schema through an overload of `record_schema`. The pointer parameter
// is unnamed and never read: it only picks the overload, so a null pointer of the right type is
// enough. Each schema is a function-local static, built once on the first call even when several
// threads arrive together, and later calls return a reference to that same object. Callers may
// therefore keep the reference while the program runs.
const RecordSchema<ModelsGetSettingsReq>& record_schema(const ModelsGetSettingsReq*) {
  static const RecordSchema<ModelsGetSettingsReq> schema{"ModelsGetSettingsReq"};
  return schema;
}

const RecordSchema<CmdDefaultHeadersReq>& record_schema(const CmdDefaultHeadersReq*) {
  // With no field array to deduce from, the request type has to be spelled out as the template
  // argument here.
  static const RecordSchema<CmdDefaultHeadersReq> schema{"CmdDefaultHeadersReq"};
  return schema;
}

const RecordSchema<ModelsUpsertReq>& record_schema(const ModelsUpsertReq*) {
  // The array is static like the schema constructed from it, so it is not a temporary that ends
  // with the call. Each entry ties a member to the name it goes by in the record.
  static const Field<ModelsUpsertReq> fields[] = {
      field<&ModelsUpsertReq::model>("model").required(),
  };
  // The schema's template argument is deduced from the element type of `fields`. An array for
  // another request type would give a schema that the return type does not accept.
  static const RecordSchema schema{"ModelsUpsertReq", fields};
  return schema;
}

const RecordSchema<ModelsDeleteReq>& record_schema(const ModelsDeleteReq*) {
  static const Field<ModelsDeleteReq> fields[] = {
      field<&ModelsDeleteReq::model>("model").required(),
  };
  static const RecordSchema schema{"ModelsDeleteReq", fields};
  return schema;
}

const RecordSchema<ModelsDuplicateReq>& record_schema(const ModelsDuplicateReq*) {
  // The members are in snake case and their record names in camel case, so `model_id` goes by
  // "modelId". Nothing derives one from the other: renaming the member leaves the string as it is,
  // and changing the string changes the name the record uses.
  static const Field<ModelsDuplicateReq> fields[] = {
      field<&ModelsDuplicateReq::model_type>("modelType").required(),
      field<&ModelsDuplicateReq::model_id>("modelId").required(),
  };
  static const RecordSchema schema{"ModelsDuplicateReq", fields};
  return schema;
}

const RecordSchema<ModelsGetGraphqlIntrospectionReq>& record_schema(
    const ModelsGetGraphqlIntrospectionReq*) {
  static const Field<ModelsGetGraphqlIntrospectionReq> fields[] = {
      field<&ModelsGetGraphqlIntrospectionReq::request_id>("requestId").required(),
  };
  static const RecordSchema schema{"ModelsGetGraphqlIntrospectionReq", fields};
  return schema;
}

const RecordSchema<ModelsGrpcEventsReq>& record_schema(const ModelsGrpcEventsReq*) {
  static const Field<ModelsGrpcEventsReq> fields[] = {
      field<&ModelsGrpcEventsReq::connection_id>("connectionId").required(),
  };
  static const RecordSchema schema{"ModelsGrpcEventsReq", fields};
  return schema;
}

const RecordSchema<ModelsWebsocketEventsReq>& record_schema(const ModelsWebsocketEventsReq*) {
  static const Field<ModelsWebsocketEventsReq> fields[] = {
      field<&ModelsWebsocketEventsReq::connection_id>("connectionId").required(),
  };
  static const RecordSchema schema{"ModelsWebsocketEventsReq", fields};
  return schema;
}

const RecordSchema<CmdGetWorkspaceMetaReq>& record_schema(const CmdGetWorkspaceMetaReq*) {
  static const Field<CmdGetWorkspaceMetaReq> fields[] = {
      field<&CmdGetWorkspaceMetaReq::workspace_id>("workspaceId").required(),
  };
  static const RecordSchema schema{"CmdGetWorkspaceMetaReq", fields};
  return schema;
}

}  // namespace quib::commands
