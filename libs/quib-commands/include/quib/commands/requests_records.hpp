// Requests of the commands that read, write, copy and delete stored records and clear send
// history.
#pragma once

#include <optional>
#include <string>

#include "quib/codec/schema.hpp"
#include "quib/models/any_model.hpp"

namespace quib::commands {

// `model` is the whole stored record, which names its own kind in its `model` member.
struct ModelsUpsertReq {
  models::AnyModel model;
};
struct ModelsDeleteReq {
  models::AnyModel model;
};
// `modelType` is any text: the copy, not the request, refuses kinds it cannot copy.
struct ModelsDuplicateReq {
  std::string model_type;
  std::string model_id;
};
struct ModelsWebsocketEventsReq {
  std::string connection_id;
};
struct ModelsGrpcEventsReq {
  std::string connection_id;
};
struct ModelsGetGraphqlIntrospectionReq {
  std::string request_id;
};
struct ModelsUpsertGraphqlIntrospectionReq {
  std::string request_id;
  std::string workspace_id;
  std::optional<std::string> content;
};
// Without a workspace only the records that belong to none are listed.
struct ModelsWorkspaceModelsReq {
  std::optional<std::string> workspace_id;
};
struct ModelsGetSettingsReq {};
struct CmdGetWorkspaceMetaReq {
  std::string workspace_id;
};
struct CmdDeleteSendHistoryReq {
  std::string workspace_id;
};
struct CmdDeleteAllHttpResponsesReq {
  std::string request_id;
};
struct CmdDeleteAllGrpcConnectionsReq {
  std::string request_id;
};

const codec::RecordSchema<ModelsUpsertReq>& record_schema(const ModelsUpsertReq*);
const codec::RecordSchema<ModelsDeleteReq>& record_schema(const ModelsDeleteReq*);
const codec::RecordSchema<ModelsDuplicateReq>& record_schema(const ModelsDuplicateReq*);
const codec::RecordSchema<ModelsWebsocketEventsReq>& record_schema(const ModelsWebsocketEventsReq*);
const codec::RecordSchema<ModelsGrpcEventsReq>& record_schema(const ModelsGrpcEventsReq*);
const codec::RecordSchema<ModelsGetGraphqlIntrospectionReq>& record_schema(
    const ModelsGetGraphqlIntrospectionReq*);
const codec::RecordSchema<ModelsUpsertGraphqlIntrospectionReq>& record_schema(
    const ModelsUpsertGraphqlIntrospectionReq*);
const codec::RecordSchema<ModelsWorkspaceModelsReq>& record_schema(const ModelsWorkspaceModelsReq*);
const codec::RecordSchema<ModelsGetSettingsReq>& record_schema(const ModelsGetSettingsReq*);
const codec::RecordSchema<CmdGetWorkspaceMetaReq>& record_schema(const CmdGetWorkspaceMetaReq*);
const codec::RecordSchema<CmdDeleteSendHistoryReq>& record_schema(const CmdDeleteSendHistoryReq*);
const codec::RecordSchema<CmdDeleteAllHttpResponsesReq>& record_schema(
    const CmdDeleteAllHttpResponsesReq*);
const codec::RecordSchema<CmdDeleteAllGrpcConnectionsReq>& record_schema(
    const CmdDeleteAllGrpcConnectionsReq*);

}  // namespace quib::commands
