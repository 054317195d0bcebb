// The platform's built-in areas as add-ons of their own, which every application has: "app" (what
// the application says of itself), "event" (events between front ends), "path" (file names and
// the well-known directories), "webview" (the page's zoom) and "window" (what a page may do to its
// window). A front end calls them as "plugin:<area>|<command>", within its grants like any other
// add-on; the window and webview commands act on the calling window, or on the one named by the
// `label` argument.
//
// Also the arguments' reading, shared by these add-ons: errors are JSON texts, in the words the
// toolkit uses for its own commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/json.hpp"

#include "quib/shell/app.hpp"

namespace quib::shell {

std::vector<Addon> core_addons();

Addon core_app_addon();
Addon core_event_addon();
Addon core_path_addon();
Addon core_webview_addon();
Addon core_window_addon();

namespace addon_args {

using Json = nlohmann::json;
using Reply = std::expected<std::string, std::string>;

// `text` as a JSON string, invalid UTF-8 replaced.
std::string json_string(std::string_view text);
// A failed reply whose error is `text`.
Reply failure(std::string_view text);

enum class Kind { Text, Boolean, Number };
// The member `key` of the call's arguments, of `kind`: "invalid args `key` for command `command`:
// ..." when it is missing, null or of another kind.
std::expected<const Json*, std::string> required(const Json& args, std::string_view key, std::string_view command,
                                                 Kind kind);
// The same for a member that may be missing or null (then nullptr).
std::expected<const Json*, std::string> optional(const Json& args, std::string_view key, std::string_view command,
                                                 Kind kind);

// The window a window or webview command acts on: the one named by `label`, else the caller's.
std::expected<Window, std::string> target_window(const Window& caller, const Json& args, std::string_view command);

}  // namespace addon_args
}  // namespace quib::shell
