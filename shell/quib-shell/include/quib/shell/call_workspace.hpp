// The workspace a call names, as the IPC protocol and the in-process call carry it. Small on
// purpose: the `quib` front includes it with the IPC client alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quib::shell {

// The workspace a call runs in: the calling window's (none named), the one of `id`, or, for a
// caller with no window of its own, the workspace of the record the payload names, for which the
// application makes the choices a front end open on it would make. The last is a flag apart from
// ids, so that every id a workspace can have may be named.
struct CallWorkspace {
  CallWorkspace() = default;
  // Implicit: naming a workspace's id names the workspace.
  CallWorkspace(std::string workspace_id) : id(std::move(workspace_id)) {}  // NOLINT
  CallWorkspace(std::string_view workspace_id) : id(workspace_id) {}       // NOLINT
  CallWorkspace(const char* workspace_id) : id(workspace_id) {}            // NOLINT
  static CallWorkspace of_the_record() {
    CallWorkspace workspace;
    workspace.of_record = true;
    return workspace;
  }
  bool operator==(const CallWorkspace&) const = default;

  std::string id;          // empty: none named
  bool of_record = false;  // the workspace of the record the payload names (`id` empty)
};
inline const CallWorkspace kWorkspaceOfRecord = CallWorkspace::of_the_record();

}  // namespace quib::shell
