// Field tables of the record commands' requests.
#include "quib/commands/requests_records.hpp"

#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the schemas of the requests that read, change and delete stored records. Whole records
// travel in one required `model` field, while the other requests point at their target by id.
// `workspaceId` is optional for `ModelsWorkspaceModelsReq` but required in the other entries that
// have it, so code handling that one request must cope with its absence. The introspection
// `content` may also be missing, which lets an upsert arrive with only its two ids.
QUIB_RECORD_SCHEMA(ModelsUpsertReq, field<&Self::model>("model").required())
QUIB_RECORD_SCHEMA(ModelsDeleteReq, field<&Self::model>("model").required())
QUIB_RECORD_SCHEMA(ModelsDuplicateReq, field<&Self::model_type>("modelType").required(),
                    field<&Self::model_id>("modelId").required())
QUIB_RECORD_SCHEMA(ModelsWebsocketEventsReq,
                    field<&Self::connection_id>("connectionId").required())
QUIB_RECORD_SCHEMA(ModelsGrpcEventsReq, field<&Self::connection_id>("connectionId").required())
QUIB_RECORD_SCHEMA(ModelsGetGraphqlIntrospectionReq,
                    field<&Self::request_id>("requestId").required())
QUIB_RECORD_SCHEMA(ModelsUpsertGraphqlIntrospectionReq,
                    field<&Self::request_id>("requestId").required(),
                    field<&Self::workspace_id>("workspaceId").required(),
                    field<&Self::content>("content").optional())
QUIB_RECORD_SCHEMA(ModelsWorkspaceModelsReq, field<&Self::workspace_id>("workspaceId").optional())
QUIB_EMPTY_RECORD_SCHEMA(ModelsGetSettingsReq)
QUIB_RECORD_SCHEMA(CmdGetWorkspaceMetaReq, field<&Self::workspace_id>("workspaceId").required())
QUIB_RECORD_SCHEMA(CmdDeleteSendHistoryReq, field<&Self::workspace_id>("workspaceId").required())
QUIB_RECORD_SCHEMA(CmdDeleteAllHttpResponsesReq, field<&Self::request_id>("requestId").required())
QUIB_RECORD_SCHEMA(CmdDeleteAllGrpcConnectionsReq,
                    field<&Self::request_id>("requestId").required())

}  // namespace quib::commands
