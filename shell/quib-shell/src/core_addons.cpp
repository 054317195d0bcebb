// The built-in add-ons' list and the reading of their arguments.
#include "core_addons.hpp"

namespace quib::shell {

// Lists the built-in add-ons and gives their commands one way to read JSON arguments and word
// errors. A command asks required or optional for a member and gets a pointer into its own args,
// not a copy, so args must outlive the pointer. target_window builds on optional to choose the
// window. Errors leave here already encoded as JSON strings, so callers pass them on unchanged;
// encoding them again through failure would quote them twice.
std::vector<Addon> core_addons() {
  std::vector<Addon> addons;
  addons.push_back(core_app_addon());
  addons.push_back(core_event_addon());
  addons.push_back(core_path_addon());
  addons.push_back(core_webview_addon());
  addons.push_back(core_window_addon());
  return addons;
}

namespace addon_args {
namespace {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a string";
    case Kind::Boolean: return "a boolean";
    case Kind::Number: return "a number";
  }
  return "";
}

bool is(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::Text: return value.is_string();
    case Kind::Boolean: return value.is_boolean();
    case Kind::Number: return value.is_number();
  }
  return false;
}

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return json_string("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
                   std::string(why));
}

}  // namespace

std::string json_string(std::string_view text) {
  // The replace handler matters: by default dump throws on invalid UTF-8.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply failure(std::string_view text) { return std::unexpected(json_string(text)); }

std::expected<const Json*, std::string> optional(const Json& args, std::string_view key, std::string_view command,
                                                 Kind kind) {
  // Arguments that are not an object count as lacking the key, so required reports it missing.
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return nullptr;
  // For `label` given as 5 in command `close`, the text ends "invalid type: number, expected a
  // string".
  if (!is(*found, kind)) {
    return std::unexpected(invalid(key, command, "invalid type: " + std::string(found->type_name()) + ", expected " +
                                                     std::string(kind_name(kind))));
  }
  return &*found;
}

std::expected<const Json*, std::string> required(const Json& args, std::string_view key, std::string_view command,
                                                 Kind kind) {
  auto found = optional(args, key, command, kind);
  // Only a successful null pointer becomes the missing-key error; a wrong type keeps the error
  // from optional.
  if (found && !*found) {
    return std::unexpected(
        invalid(key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  return found;
}

std::expected<Window, std::string> target_window(const Window& caller, const Json& args, std::string_view command) {
  auto label = optional(args, "label", command, Kind::Text);
  if (!label) return std::unexpected(label.error());
  // Here the lookup succeeded but found no label, or a null one.
  if (!*label) return caller;
  const auto& name = (*label)->get_ref<const std::string&>();
  auto window = caller.app().get_window(name);
  if (!window) return std::unexpected(json_string("window not found: " + name));
  return *window;
}

}  // namespace addon_args
}  // namespace quib::shell
