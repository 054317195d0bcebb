// Actions plugins offer on HTTP, WebSocket and gRPC requests, workspaces and folders: the lists
// each plugin answers with, and the call that runs one action on one record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quib/models/folder.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/websocket.hpp"
#include "quib/models/workspace.hpp"
#include "quib/plugins/events_common.hpp"

namespace quib::plugins {

// One entry of a plugin's action list. Five kinds of the same shape, distinct types.
template <class Kind>
struct Action {
  // Plain text that two entries may share, as nothing in the type keeps labels unique; a call
  // therefore goes by position, not by label.
  std::string label;
  std::optional<Icon> icon;
  // Compares label and icon. `Kind` is not stored, but it keeps the types apart: comparing an HTTP
  // action with a folder action does not compile.
  bool operator==(const Action&) const = default;
};
// `Kind` only passes through to the entries, so a list of workspace actions cannot be handed over
// where folder actions are expected.
template <class Kind>
struct ActionsResponse {
  // The order carries meaning: entries have no id, and a call names one by its index. Sorting or
  // filtering this list before taking the index would make the call point at a different action.
  std::vector<Action<Kind>> actions;
  // Goes back in the `CallActionRequest` member of the same name; an index means something only
  // together with the plugin whose list it was taken from.
  std::string plugin_ref_id;
  bool operator==(const ActionsResponse&) const = default;
};
// The call of the action at `index` of the list the plugin returned.
template <class Args>
struct CallActionRequest {
  // A default-built request holds 0, which is an index like any other and not a mark for "no
  // action chosen". The type is signed and sets no bound, so the length of the list has to be
  // checked where the index is used.
  std::int32_t index = 0;
  std::string plugin_ref_id;
  // The one member whose type differs between the five requests; index and plugin reference are
  // the same for all of them.
  Args args;
  bool operator==(const CallActionRequest&) const = default;
};

// Serves twice: as the payload of a call, and as the `Kind` that tells HTTP actions from the
// others, where no instance of it is stored. It carries the whole record, not an id.
struct CallHttpRequestActionArgs {
  models::HttpRequest http_request;
  bool operator==(const CallHttpRequestActionArgs&) const = default;
};
struct CallWebsocketRequestActionArgs {
  models::WebsocketRequest websocket_request;
  bool operator==(const CallWebsocketRequestActionArgs&) const = default;
};
struct CallWorkspaceActionArgs {
  models::Workspace workspace;
  bool operator==(const CallWorkspaceActionArgs&) const = default;
};
struct CallFolderActionArgs {
  models::Folder folder;
  bool operator==(const CallFolderActionArgs&) const = default;
};
struct CallGrpcRequestActionArgs {
  models::GrpcRequest grpc_request;
  // Only gRPC calls carry something beside the record. The list is a plain vector, so "no files"
  // is an empty list, not an absent one.
  std::vector<std::string> proto_files;
  bool operator==(const CallGrpcRequestActionArgs&) const = default;
};

using HttpRequestAction = Action<CallHttpRequestActionArgs>;
using WebsocketRequestAction = Action<CallWebsocketRequestActionArgs>;
using WorkspaceAction = Action<CallWorkspaceActionArgs>;
using FolderAction = Action<CallFolderActionArgs>;
using GrpcRequestAction = Action<CallGrpcRequestActionArgs>;

using GetHttpRequestActionsResponse = ActionsResponse<CallHttpRequestActionArgs>;
using GetWebsocketRequestActionsResponse = ActionsResponse<CallWebsocketRequestActionArgs>;
using GetWorkspaceActionsResponse = ActionsResponse<CallWorkspaceActionArgs>;
using GetFolderActionsResponse = ActionsResponse<CallFolderActionArgs>;
using GetGrpcRequestActionsResponse = ActionsResponse<CallGrpcRequestActionArgs>;

using CallHttpRequestActionRequest = CallActionRequest<CallHttpRequestActionArgs>;
using CallWebsocketRequestActionRequest = CallActionRequest<CallWebsocketRequestActionArgs>;
using CallWorkspaceActionRequest = CallActionRequest<CallWorkspaceActionArgs>;
using CallFolderActionRequest = CallActionRequest<CallFolderActionArgs>;
using CallGrpcRequestActionRequest = CallActionRequest<CallGrpcRequestActionArgs>;

// The pointer's type selects the overload, and argument-dependent lookup finds it in this
// namespace. The three templates are declared without a body, so a new kind also needs them
// instantiated where the body is visible.
template <class Args>
const codec::RecordSchema<Action<Args>>& record_schema(const Action<Args>*);
template <class Args>
const codec::RecordSchema<ActionsResponse<Args>>& record_schema(const ActionsResponse<Args>*);
template <class Args>
const codec::RecordSchema<CallActionRequest<Args>>& record_schema(const CallActionRequest<Args>*);

// Ordinary overloads, one for each args struct. A new kind of target needs its own struct, an
// overload here, the three aliases above and the two deserializers below.
const codec::RecordSchema<CallHttpRequestActionArgs>& record_schema(const CallHttpRequestActionArgs*);
const codec::RecordSchema<CallWebsocketRequestActionArgs>& record_schema(
    const CallWebsocketRequestActionArgs*);
const codec::RecordSchema<CallWorkspaceActionArgs>& record_schema(const CallWorkspaceActionArgs*);
const codec::RecordSchema<CallFolderActionArgs>& record_schema(const CallFolderActionArgs*);
const codec::RecordSchema<CallGrpcRequestActionArgs>& record_schema(const CallGrpcRequestActionArgs*);

// The front end hands a call request over as a JSON value ("req" of the action commands).
[[nodiscard]] std::expected<CallHttpRequestActionRequest, codec::Error>
deserialize_call_http_request_action_request_from_value(codec::Json value);
// The value is taken by value, so a caller that no longer needs its JSON can move it in and spare
// a copy. A failure arrives as the `codec::Error` of the result, which has to be checked before
// the request is read.
[[nodiscard]] std::expected<CallWebsocketRequestActionRequest, codec::Error>
deserialize_call_websocket_request_action_request_from_value(codec::Json value);
[[nodiscard]] std::expected<CallWorkspaceActionRequest, codec::Error>
deserialize_call_workspace_action_request_from_value(codec::Json value);
[[nodiscard]] std::expected<CallFolderActionRequest, codec::Error>
deserialize_call_folder_action_request_from_value(codec::Json value);
[[nodiscard]] std::expected<CallGrpcRequestActionRequest, codec::Error>
deserialize_call_grpc_request_action_request_from_value(codec::Json value);

// These five read the args object alone, without the index and plugin reference around it; passing
// a whole call request here would be the wrong shape.
[[nodiscard]] std::expected<CallHttpRequestActionArgs, codec::Error>
deserialize_call_http_request_action_args_from_value(codec::Json value);
[[nodiscard]] std::expected<CallWebsocketRequestActionArgs, codec::Error>
deserialize_call_websocket_request_action_args_from_value(codec::Json value);
[[nodiscard]] std::expected<CallWorkspaceActionArgs, codec::Error>
deserialize_call_workspace_action_args_from_value(codec::Json value);
[[nodiscard]] std::expected<CallFolderActionArgs, codec::Error>
deserialize_call_folder_action_args_from_value(codec::Json value);
[[nodiscard]] std::expected<CallGrpcRequestActionArgs, codec::Error>
deserialize_call_grpc_request_action_args_from_value(codec::Json value);

}  // namespace quib::plugins
