// The request records of the record commands: what each command reads from the front end's
// parameters. Every listed key is required; a record without fields still wants an object (or
// an empty array).
#pragma once

#include <string>

#include "quib/codec/schema.hpp"
#include "quib/models/any_model.hpp"

namespace quib::commands {

struct ModelsGetSettingsReq {};
struct CmdDefaultHeadersReq {};
struct ModelsUpsertReq {
  models::AnyModel model;
};
struct ModelsDeleteReq {
  models::AnyModel model;
};
struct ModelsDuplicateReq {
  std::string model_type;
  std::string model_id;
};
struct ModelsGetGraphqlIntrospectionReq {
  std::string request_id;
};
struct ModelsGrpcEventsReq {
  std::string connection_id;
};
struct ModelsWebsocketEventsReq {
  std::string connection_id;
};
struct CmdGetWorkspaceMetaReq {
  std::string workspace_id;
};

const codec::RecordSchema<ModelsGetSettingsReq>& record_schema(const ModelsGetSettingsReq*);
const codec::RecordSchema<CmdDefaultHeadersReq>& record_schema(const CmdDefaultHeadersReq*);
const codec::RecordSchema<ModelsUpsertReq>& record_schema(const ModelsUpsertReq*);
const codec::RecordSchema<ModelsDeleteReq>& record_schema(const ModelsDeleteReq*);
const codec::RecordSchema<ModelsDuplicateReq>& record_schema(const ModelsDuplicateReq*);
const codec::RecordSchema<ModelsGetGraphqlIntrospectionReq>& record_schema(
    const ModelsGetGraphqlIntrospectionReq*);
const codec::RecordSchema<ModelsGrpcEventsReq>& record_schema(const ModelsGrpcEventsReq*);
const codec::RecordSchema<ModelsWebsocketEventsReq>& record_schema(const ModelsWebsocketEventsReq*);
const codec::RecordSchema<CmdGetWorkspaceMetaReq>& record_schema(const CmdGetWorkspaceMetaReq*);

}  // namespace quib::commands
