// Field tables of the HTTP send and response commands' requests.
#include "quib/commands/requests_http.hpp"

#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the schemas for sending HTTP requests and for reading or saving what came back. A send
// names a stored request by `requestId`, whereas the ephemeral form carries the whole `request` in
// its place; both may leave out the environment and the cookie jar. The lookups that follow a send
// are keyed by a required `responseId`, including the one for the request's own body. Both save
// commands take a required `filepath` marked as a caller path, and that mark belongs on any
// further field naming a file to write.
QUIB_RECORD_SCHEMA(CmdSendHttpRequestReq,
                    field<&Self::environment_id>("environmentId").optional(),
                    field<&Self::cookie_jar_id>("cookieJarId").optional(),
                    field<&Self::request_id>("requestId").required())
QUIB_RECORD_SCHEMA(CmdSendEphemeralRequestReq, field<&Self::request>("request").required(),
                    field<&Self::environment_id>("environmentId").optional(),
                    field<&Self::cookie_jar_id>("cookieJarId").optional())
QUIB_RECORD_SCHEMA(CmdHttpResponseBodyReq, field<&Self::response_id>("responseId").required(),
                    field<&Self::filter>("filter").optional())
QUIB_RECORD_SCHEMA(CmdHttpResponseBodyPathReq,
                    field<&Self::response_id>("responseId").required())
QUIB_RECORD_SCHEMA(CmdHttpRequestBodyReq, field<&Self::response_id>("responseId").required())
QUIB_RECORD_SCHEMA(CmdGetSseEventsReq, field<&Self::response_id>("responseId").required())
QUIB_RECORD_SCHEMA(CmdGetHttpResponseEventsReq,
                    field<&Self::response_id>("responseId").required())
QUIB_RECORD_SCHEMA(CmdSaveResponseReq, field<&Self::response_id>("responseId").required(),
                    field<&Self::filepath>("filepath").required().caller_path())
QUIB_RECORD_SCHEMA(CmdSaveBase64ToBinaryReq,
                    field<&Self::filepath>("filepath").required().caller_path(),
                    field<&Self::data>("data").required())
QUIB_RECORD_SCHEMA(CmdCurlToRequestReq, field<&Self::command>("command").required(),
                    field<&Self::workspace_id>("workspaceId").required())

}  // namespace quib::commands
