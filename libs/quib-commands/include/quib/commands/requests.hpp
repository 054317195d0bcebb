// The request records of every command: what each command reads from the front end's parameters
// before it does anything. A record is named after its command (`cmd_git_status` takes
// `CmdGitStatusReq`); its keys are matched exactly; it reads from an object by key or from an
// array in declaration order, and a record without fields still wants an object or an empty
// array. Optional fields accept null or an absent key, but need their element in an array.
#pragma once

#include "quib/commands/requests_git.hpp"
#include "quib/commands/requests_grpc_ws.hpp"
#include "quib/commands/requests_http.hpp"
#include "quib/commands/requests_plugins.hpp"
#include "quib/commands/requests_records.hpp"
#include "quib/commands/requests_sync.hpp"
#include "quib/commands/requests_templates.hpp"
#include "quib/commands/requests_window.hpp"
