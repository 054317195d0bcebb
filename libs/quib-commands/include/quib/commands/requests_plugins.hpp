// Requests of the commands that manage plugins and run what they offer: actions, authentication
// schemes and template functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quib/codec/schema.hpp"
#include "quib/models/any_model.hpp"
#include "quib/plugins/events_actions.hpp"
#include "quib/plugins/events_common.hpp"

namespace quib::commands {

// Parameters of the plugin commands, decoded before a command runs, come in four shapes. The
// managing commands take a few strings, and the action calls wrap one plugin event under `req`.
// The form commands carry the form's values together with a model and an optional environment for
// rendering them. The listing, updating and reloading commands take nothing, yet each has a record
// so that it is decoded and registered like the others.
struct CmdPluginsSearchReq {
  std::string query;
};
// No `version` installs what the registry offers by default.
struct CmdPluginsInstallReq {
  std::string name;
  // The array form needs this element even when no version is meant: ["name", null].
  std::optional<std::string> version;
};
struct CmdPluginsInstallFromDirectoryReq {
  std::string directory;  // plain text, not read as a path
};
struct CmdPluginsUninstallReq {
  std::string plugin_id;
};
// The member is `id` here but `plugin_id` in the uninstall request. Keys are matched exactly, so
// parameters written for one do not fit the other.
struct CmdPluginInfoReq {
  std::string id;
};

// The event record from the plugin library is nested whole, so the parameters look like {"req":
// {...}} and not like the event's own keys at the top level. A change to that event's fields thus
// also changes what the front end must send. The four action records after this one work the same
// way.
struct CmdCallHttpRequestActionReq {
  plugins::CallHttpRequestActionRequest req;
};
struct CmdCallGrpcRequestActionReq {
  plugins::CallGrpcRequestActionRequest req;
};
struct CmdCallWebsocketRequestActionReq {
  plugins::CallWebsocketRequestActionRequest req;
};
struct CmdCallWorkspaceActionReq {
  plugins::CallWorkspaceActionRequest req;
};
struct CmdCallFolderActionReq {
  plugins::CallFolderActionRequest req;
};

// A plugin form's current state: its values are rendered with the environment chain of `model`.
struct CmdTemplateFunctionConfigReq {
  std::string function_name;
  plugins::ValuesMap values;
  // Holds a model of whichever kind the form belongs to. The model itself is sent, not just an id.
  models::AnyModel model;
  std::optional<std::string> environment_id;
};
// Same layout as CmdTemplateFunctionConfigReq, with the scheme's name in place of the function's.
// The first key differs, so objects are not interchangeable, though an array such as ["x", {},
// {...}, null] fits both.
struct CmdGetHttpAuthenticationConfigReq {
  std::string auth_name;
  plugins::ValuesMap values;
  models::AnyModel model;
  std::optional<std::string> environment_id;
};
struct CmdCallHttpAuthenticationActionReq {
  std::string auth_name;
  // Sits between the name and the values, which moves the values to third place in the array form:
  // ["x", 0, {}, {...}, null]. The 0 is only the member's initial value and does not make the
  // field optional. The record does not know how many actions a scheme has, so it cannot bound the
  // index.
  std::int32_t action_index = 0;
  plugins::ValuesMap values;
  models::AnyModel model;
  std::optional<std::string> environment_id;
};

// The empty records accept {} or [], while null or ["x"] is an error. They are separate structs
// and not aliases of one type, because record_schema is overloaded on the type: aliases would
// collapse into a single overload with a single schema name.
struct CmdHttpRequestActionsReq {};
struct CmdGrpcRequestActionsReq {};
struct CmdWebsocketRequestActionsReq {};
struct CmdWorkspaceActionsReq {};
struct CmdFolderActionsReq {};
struct CmdGetHttpAuthenticationSummariesReq {};
struct CmdTemplateFunctionSummariesReq {};
struct CmdPluginInitErrorsReq {};
struct CmdPluginsUpdatesReq {};
struct CmdPluginsUpdateAllReq {};
struct CmdReloadPluginsReq {};

// The pointer argument only selects the overload and is not a record to read.
const codec::RecordSchema<CmdPluginsSearchReq>& record_schema(const CmdPluginsSearchReq*);
const codec::RecordSchema<CmdPluginsInstallReq>& record_schema(const CmdPluginsInstallReq*);
const codec::RecordSchema<CmdPluginsInstallFromDirectoryReq>& record_schema(
    const CmdPluginsInstallFromDirectoryReq*);
const codec::RecordSchema<CmdPluginsUninstallReq>& record_schema(const CmdPluginsUninstallReq*);
const codec::RecordSchema<CmdPluginInfoReq>& record_schema(const CmdPluginInfoReq*);
const codec::RecordSchema<CmdCallHttpRequestActionReq>& record_schema(
    const CmdCallHttpRequestActionReq*);
const codec::RecordSchema<CmdCallGrpcRequestActionReq>& record_schema(
    const CmdCallGrpcRequestActionReq*);
const codec::RecordSchema<CmdCallWebsocketRequestActionReq>& record_schema(
    const CmdCallWebsocketRequestActionReq*);
const codec::RecordSchema<CmdCallWorkspaceActionReq>& record_schema(
    const CmdCallWorkspaceActionReq*);
const codec::RecordSchema<CmdCallFolderActionReq>& record_schema(const CmdCallFolderActionReq*);
const codec::RecordSchema<CmdTemplateFunctionConfigReq>& record_schema(
    const CmdTemplateFunctionConfigReq*);
const codec::RecordSchema<CmdGetHttpAuthenticationConfigReq>& record_schema(
    const CmdGetHttpAuthenticationConfigReq*);
const codec::RecordSchema<CmdCallHttpAuthenticationActionReq>& record_schema(
    const CmdCallHttpAuthenticationActionReq*);
// Records without fields need a schema too, since the registry takes each record's name and field
// list from it.
const codec::RecordSchema<CmdHttpRequestActionsReq>& record_schema(const CmdHttpRequestActionsReq*);
const codec::RecordSchema<CmdGrpcRequestActionsReq>& record_schema(const CmdGrpcRequestActionsReq*);
const codec::RecordSchema<CmdWebsocketRequestActionsReq>& record_schema(
    const CmdWebsocketRequestActionsReq*);
const codec::RecordSchema<CmdWorkspaceActionsReq>& record_schema(const CmdWorkspaceActionsReq*);
const codec::RecordSchema<CmdFolderActionsReq>& record_schema(const CmdFolderActionsReq*);
const codec::RecordSchema<CmdGetHttpAuthenticationSummariesReq>& record_schema(
    const CmdGetHttpAuthenticationSummariesReq*);
const codec::RecordSchema<CmdTemplateFunctionSummariesReq>& record_schema(
    const CmdTemplateFunctionSummariesReq*);
const codec::RecordSchema<CmdPluginInitErrorsReq>& record_schema(const CmdPluginInitErrorsReq*);
const codec::RecordSchema<CmdPluginsUpdatesReq>& record_schema(const CmdPluginsUpdatesReq*);
const codec::RecordSchema<CmdPluginsUpdateAllReq>& record_schema(const CmdPluginsUpdateAllReq*);
const codec::RecordSchema<CmdReloadPluginsReq>& record_schema(const CmdReloadPluginsReq*);

}  // namespace quib::commands
