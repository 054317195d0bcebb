// Requests of the template, formatting and encryption commands, and of the two that read the
// default headers and the themes.
#pragma once

#include <optional>
#include <string>

#include "quib/codec/schema.hpp"
#include "quib/plugins/events_common.hpp"
#include "quib/templates/tokens.hpp"

namespace quib::commands {

// The tokens are the template library's own record, so a change to that type changes what this
// request accepts.
struct CmdTemplateTokensToStringReq {
  templates::Tokens tokens;
};
// No purpose renders for a preview; `ignoreError` true renders a failing part as empty text.
struct CmdRenderTemplateReq {
  std::string template_text;
  std::string workspace_id;
  // An absent environment and an empty string are different values here, so a reader must test the
  // optional before using the text.
  std::optional<std::string> environment_id;
  std::optional<plugins::RenderPurpose> purpose;
  // Three states reach the handler: absent, false and true. Testing the optional itself answers
  // whether the flag was given, not what it says.
  std::optional<bool> ignore_error;
};
struct CmdDecryptTemplateReq {
  std::string template_text;
};
struct CmdSecureTemplateReq {
  std::string template_text;
};
struct CmdFormatJsonReq {
  std::string text;
};
struct CmdFormatGraphqlReq {
  std::string text;
};
struct CmdSetWorkspaceKeyReq {
  std::string workspace_id;
  // The type admits any text, the empty string included; it holds no rule about the key's form.
  std::string key;
};
struct CmdEnableEncryptionReq {
  std::string workspace_id;
};
struct CmdDisableEncryptionReq {
  std::string workspace_id;
};
struct CmdRevealWorkspaceKeyReq {
  std::string workspace_id;
};
// An empty record is still a type of its own, which gives the command its own schema overload and
// registry row.
struct CmdDefaultHeadersReq {};
struct CmdGetThemesReq {};

// The pointer serves to pick the overload by type. The macros in record_schema.hpp leave that
// parameter unnamed and unread, so a null pointer of the right type is enough.
const codec::RecordSchema<CmdTemplateTokensToStringReq>& record_schema(
    const CmdTemplateTokensToStringReq*);
const codec::RecordSchema<CmdRenderTemplateReq>& record_schema(const CmdRenderTemplateReq*);
const codec::RecordSchema<CmdDecryptTemplateReq>& record_schema(const CmdDecryptTemplateReq*);
const codec::RecordSchema<CmdSecureTemplateReq>& record_schema(const CmdSecureTemplateReq*);
const codec::RecordSchema<CmdFormatJsonReq>& record_schema(const CmdFormatJsonReq*);
const codec::RecordSchema<CmdFormatGraphqlReq>& record_schema(const CmdFormatGraphqlReq*);
const codec::RecordSchema<CmdSetWorkspaceKeyReq>& record_schema(const CmdSetWorkspaceKeyReq*);
const codec::RecordSchema<CmdEnableEncryptionReq>& record_schema(const CmdEnableEncryptionReq*);
const codec::RecordSchema<CmdDisableEncryptionReq>& record_schema(const CmdDisableEncryptionReq*);
const codec::RecordSchema<CmdRevealWorkspaceKeyReq>& record_schema(const CmdRevealWorkspaceKeyReq*);
const codec::RecordSchema<CmdDefaultHeadersReq>& record_schema(const CmdDefaultHeadersReq*);
const codec::RecordSchema<CmdGetThemesReq>& record_schema(const CmdGetThemesReq*);

}  // namespace quib::commands
