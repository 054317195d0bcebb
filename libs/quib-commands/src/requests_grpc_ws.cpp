// Field tables of the gRPC and WebSocket commands' requests.
#include "quib/commands/requests_grpc_ws.hpp"

#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the schemas of the gRPC and WebSocket requests, tying each member to its camel case
// record name. Ids of requests and connections are required, while environment and cookie jar ids
// are optional wherever they occur. `proto_files` is required as well as marked as a caller path,
// so a request without such files still has to carry the field. Later steps on an open connection
// name it by `connectionId`, not by the request it came from.
QUIB_RECORD_SCHEMA(CmdGrpcReflectReq, field<&Self::request_id>("requestId").required(),
                    field<&Self::environment_id>("environmentId").optional(),
                    field<&Self::proto_files>("protoFiles").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGrpcGoReq, field<&Self::request_id>("requestId").required(),
                    field<&Self::environment_id>("environmentId").optional(),
                    field<&Self::proto_files>("protoFiles").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGrpcClientMessagesReq, field<&Self::connection_id>("connectionId").required(),
                    field<&Self::messages>("messages").required())
QUIB_RECORD_SCHEMA(CmdWsConnectReq, field<&Self::request_id>("requestId").required(),
                    field<&Self::environment_id>("environmentId").optional(),
                    field<&Self::cookie_jar_id>("cookieJarId").optional())
QUIB_RECORD_SCHEMA(CmdWsSendReq, field<&Self::connection_id>("connectionId").required(),
                    field<&Self::environment_id>("environmentId").optional())
QUIB_RECORD_SCHEMA(CmdWsCloseReq, field<&Self::connection_id>("connectionId").required())
QUIB_RECORD_SCHEMA(CmdWsDeleteConnectionsReq, field<&Self::request_id>("requestId").required())

}  // namespace quib::commands
