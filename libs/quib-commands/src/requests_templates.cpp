// Field tables of the template, formatting and encryption commands' requests.
#include "quib/commands/requests_templates.hpp"

#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the schemas of the template, formatting and encryption requests. The member is called
// `template_text` because `template` is a reserved word in C++, yet its record name is still
// "template"; the two must not be brought into line by renaming the string. Rendering needs the
// text and a workspace, with environment, purpose and `ignoreError` optional. The key and
// encryption requests each require the workspace they act on.
QUIB_RECORD_SCHEMA(CmdTemplateTokensToStringReq, field<&Self::tokens>("tokens").required())
QUIB_RECORD_SCHEMA(CmdRenderTemplateReq, field<&Self::template_text>("template").required(),
                    field<&Self::workspace_id>("workspaceId").required(),
                    field<&Self::environment_id>("environmentId").optional(),
                    field<&Self::purpose>("purpose").optional(),
                    field<&Self::ignore_error>("ignoreError").optional())
QUIB_RECORD_SCHEMA(CmdDecryptTemplateReq, field<&Self::template_text>("template").required())
QUIB_RECORD_SCHEMA(CmdSecureTemplateReq, field<&Self::template_text>("template").required())
QUIB_RECORD_SCHEMA(CmdFormatJsonReq, field<&Self::text>("text").required())
QUIB_RECORD_SCHEMA(CmdFormatGraphqlReq, field<&Self::text>("text").required())
QUIB_RECORD_SCHEMA(CmdSetWorkspaceKeyReq, field<&Self::workspace_id>("workspaceId").required(),
                    field<&Self::key>("key").required())
QUIB_RECORD_SCHEMA(CmdEnableEncryptionReq, field<&Self::workspace_id>("workspaceId").required())
QUIB_RECORD_SCHEMA(CmdDisableEncryptionReq, field<&Self::workspace_id>("workspaceId").required())
QUIB_RECORD_SCHEMA(CmdRevealWorkspaceKeyReq,
                    field<&Self::workspace_id>("workspaceId").required())
QUIB_EMPTY_RECORD_SCHEMA(CmdDefaultHeadersReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdGetThemesReq)

}  // namespace quib::commands
