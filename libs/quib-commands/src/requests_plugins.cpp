// Field tables of the plugin and action commands' requests.
#include "quib/commands/requests_plugins.hpp"

#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the schemas of the plugin requests and of the actions that plugins offer. The requests
// that call an action on an HTTP, gRPC or WebSocket request, a workspace or a folder wrap their
// input in one required `req`. The template function and authentication ones list their fields
// flat: `values` and `model` are required, `environmentId` is not, and calling an authentication
// action also needs its `actionIndex`. Installing by name may omit the version, while installing
// from a directory takes a path marked as the caller's. Requests without fields use the empty
// macro, so that they too have a schema.
QUIB_RECORD_SCHEMA(CmdPluginsSearchReq, field<&Self::query>("query").required())
QUIB_RECORD_SCHEMA(CmdPluginsInstallReq, field<&Self::name>("name").required(),
                    field<&Self::version>("version").optional())
QUIB_RECORD_SCHEMA(CmdPluginsInstallFromDirectoryReq,
                    field<&Self::directory>("directory").required().caller_path())
QUIB_RECORD_SCHEMA(CmdPluginsUninstallReq, field<&Self::plugin_id>("pluginId").required())
QUIB_RECORD_SCHEMA(CmdPluginInfoReq, field<&Self::id>("id").required())

QUIB_RECORD_SCHEMA(CmdCallHttpRequestActionReq, field<&Self::req>("req").required())
QUIB_RECORD_SCHEMA(CmdCallGrpcRequestActionReq, field<&Self::req>("req").required())
QUIB_RECORD_SCHEMA(CmdCallWebsocketRequestActionReq, field<&Self::req>("req").required())
QUIB_RECORD_SCHEMA(CmdCallWorkspaceActionReq, field<&Self::req>("req").required())
QUIB_RECORD_SCHEMA(CmdCallFolderActionReq, field<&Self::req>("req").required())

QUIB_RECORD_SCHEMA(CmdTemplateFunctionConfigReq,
                    field<&Self::function_name>("functionName").required(),
                    field<&Self::values>("values").required(),
                    field<&Self::model>("model").required(),
                    field<&Self::environment_id>("environmentId").optional())
QUIB_RECORD_SCHEMA(CmdGetHttpAuthenticationConfigReq,
                    field<&Self::auth_name>("authName").required(),
                    field<&Self::values>("values").required(),
                    field<&Self::model>("model").required(),
                    field<&Self::environment_id>("environmentId").optional())
QUIB_RECORD_SCHEMA(CmdCallHttpAuthenticationActionReq,
                    field<&Self::auth_name>("authName").required(),
                    field<&Self::action_index>("actionIndex").required(),
                    field<&Self::values>("values").required(),
                    field<&Self::model>("model").required(),
                    field<&Self::environment_id>("environmentId").optional())

QUIB_EMPTY_RECORD_SCHEMA(CmdHttpRequestActionsReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdGrpcRequestActionsReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdWebsocketRequestActionsReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdWorkspaceActionsReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdFolderActionsReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdGetHttpAuthenticationSummariesReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdTemplateFunctionSummariesReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdPluginInitErrorsReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdPluginsUpdatesReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdPluginsUpdateAllReq)
QUIB_EMPTY_RECORD_SCHEMA(CmdReloadPluginsReq)

}  // namespace quib::commands
