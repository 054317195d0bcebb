// Field tables of the window, notification and feedback commands' requests.
#include "quib/commands/requests_window.hpp"

#include "quib/codec/path_pair.hpp"
#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the schemas of the window, notification and feedback requests. All fields here are
// required, so a child window must state its label, title and inner size along with the URL,
// whereas a main window needs the URL alone. Requests that carry no data use the empty macro.
QUIB_RECORD_SCHEMA(CmdNewChildWindowReq, field<&Self::url>("url").required(),
                    field<&Self::label>("label").required(),
                    field<&Self::title>("title").required(),
                    field<&Self::inner_size>("innerSize").required())
QUIB_RECORD_SCHEMA(CmdNewMainWindowReq, field<&Self::url>("url").required())
QUIB_RECORD_SCHEMA(CmdDismissNotificationReq,
                    field<&Self::notification_id>("notificationId").required())
QUIB_RECORD_SCHEMA(CmdSendFeedbackReq, field<&Self::feature>("feature").required(),
                    field<&Self::text>("text").required())
QUIB_EMPTY_RECORD_SCHEMA(CmdMetadataReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdCheckForUpdatesReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdRestartReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdCreateExampleWorkspaceReq)

}  // namespace quib::commands
