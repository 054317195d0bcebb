// What a front end decides for its calls that a caller with no window of its own (`quib call`
// without --window or --workspace) would otherwise lack: the workspace a named record belongs to,
// which a front end is open on when it sends the record, and the cookie jar a send keeps its
// cookies in, which a front end always names (its active one, the workspace's first).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/json.hpp"
#include "quib/codec/schema.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client::app_commands {

// The stored records a payload names among its top-level members.
struct NamedRecords {
  std::string workspace_id;  // `workspaceId`, or the `workspaceId` of its `request` object
  std::string request_id;    // `requestId`
  std::string folder_id;     // `folderId`
  std::string connection_id;  // `connectionId` (a WebSocket or gRPC connection)
  bool cookie_jar = false;   // whether `cookieJarId` is given (null counts as not given)
  std::string environment_id;  // `environmentId`
  std::string model_workspace_id;  // the `workspaceId` of its `model` object (a record to store)
};
NamedRecords named_records(const codec::Json& payload);
// The same read from JSON text, its other members skipped unread.
NamedRecords named_records(std::string_view payload);

struct FrontChoices {
  std::string workspace_id;   // empty: the payload names no stored record with a workspace
  std::string cookie_jar_id;  // empty: none to add to the payload
  // The command takes a jar, the payload names none and the workspace has none yet: one is to
  // be made (made_cookie_jar), once the call's request is known to read.
  bool make_cookie_jar = false;
  // The slips in the body of the stored request the command sends, warned of at each send as
  // where it was stored: the caller of a send is the one who would otherwise never hear of them.
  std::vector<std::string> body_slips;
};
// Blocking; it only reads the database. `request` is the table of `command`: a command whose
// request has a `cookieJarId` gets the workspace's first jar when the payload names none; one is
// to be made only when the records the command looks up before it writes are stored.
[[nodiscard]] FrontChoices front_choices(const shell::App& app, std::string_view command, const NamedRecords& named,
                                         const codec::Schema* request);

// The workspace's first jar, made ("Default") when it has none, as the listing of a workspace's
// models makes it; empty when the database fails. Blocking, and it writes: called only for a
// call whose request reads, so that a refused call leaves the database as it was.
[[nodiscard]] std::string made_cookie_jar(const shell::App& app, const std::string& workspace_id);

// "; no workspace wk_x was found" for each workspace `named` names that is not stored; empty
// when all are. Blocking.
[[nodiscard]] std::string missing_workspaces(const shell::App& app, const NamedRecords& named);

}  // namespace quib::app_client::app_commands
