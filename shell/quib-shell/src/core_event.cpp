// The "event" add-on: events between a page and the rest, as the toolkit's event add-on has them.
// `emit` sends to every window (and the application's own listeners), or to the `target` given;
// `listen` registers a page's interest in an event aimed at another window (or at any) and
// answers its id; `unlisten` drops it by that id. Events emitted to every window reach every page
// without any listen: a page is an IPC client and hears all its window's events.
#include "core_addons.hpp"

namespace quib::shell {
namespace {

using namespace addon_args;

// Where an event goes: every window, the application's own listeners alone, or one window.
struct Target {
  enum class Kind { All, App, Window } kind = Kind::All;
  std::string label;
};

// A window's label, or the toolkit's {"kind", "label"}: "Any" for every window, "App" for the
// application, and the window kinds ("AnyLabel", "Window", "Webview", "WebviewWindow") with a label.
std::expected<Target, std::string> read_target(const Json& args, std::string_view command, bool needed) {
  auto found = args.is_object() ? args.find("target") : args.end();
  if (found == args.end() || found->is_null()) {
    if (!needed) return Target{};
    return std::unexpected(json_string("invalid args `target` for command `" + std::string(command) + "`: command " +
                                     std::string(command) + " missing required key target"));
  }
  if (found->is_string()) return Target{Target::Kind::Window, found->get<std::string>()};
  auto wrong = [&](std::string_view why) {
    return std::unexpected(json_string("invalid args `target` for command `" + std::string(command) + "`: " + std::string(why)));
  };
  if (!found->is_object()) return wrong("expected a window label or {kind, label}");
  const std::string kind = found->value("kind", "");
  if (kind == "Any") return Target{};
  if (kind == "App") return Target{Target::Kind::App, {}};
  if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
    auto label = found->find("label");
    if (label == found->end() || !label->is_string()) return wrong("a " + kind + " target needs its label");
    return Target{Target::Kind::Window, label->get<std::string>()};
  }
  return wrong("unknown target kind `" + kind + "`");
}

Reply emit(const Window& caller, const Json& args, std::string_view command, bool targeted) {
  auto event = required(args, "event", command, Kind::Text);
  if (!event) return std::unexpected(event.error());
  auto target = read_target(args, command, targeted);
  if (!target) return std::unexpected(target.error());
  const std::string& name = (*event)->get_ref<const std::string&>();
  auto payload = args.find("payload");
  std::string payload_json =
      payload == args.end() ? "null" : payload->dump(-1, ' ', false, Json::error_handler_t::replace);
  App app = caller.app();
  std::expected<void, ShellError> sent;
  switch (target->kind) {
    case Target::Kind::All: sent = app.emit_all(name, std::move(payload_json)); break;
    case Target::Kind::Window: sent = app.emit_to(target->label, name, std::move(payload_json)); break;
    case Target::Kind::App:
      sent = check_event_name(name);
      if (sent) app.trigger(name, payload_json);
      break;
  }
  if (!sent) return failure(sent.error().message());
  return "null";
}

}  // namespace

Addon core_event_addon() {
  Addon addon{"event", nullptr, {}};
  addon.commands.emplace("emit", [](const Window& caller, const Json& args) { return emit(caller, args, "emit", false); });
  addon.commands.emplace("emit_to", [](const Window& caller, const Json& args) { return emit(caller, args, "emit_to", true); });
  // The page's callback (`handler`) stays in the page: the events come to it as to any client.
  addon.commands.emplace("listen", [](const Window& caller, const Json& args) -> Reply {
    auto event = required(args, "event", "listen", Kind::Text);
    if (!event) return std::unexpected(event.error());
    auto target = read_target(args, "listen", false);
    if (!target) return std::unexpected(target.error());
    std::optional<std::string> aimed_at;
    if (target->kind == Target::Kind::Window) aimed_at = target->label;
    auto id = caller.app().listen_front_end(caller.label(), (*event)->get<std::string>(), std::move(aimed_at));
    if (!id) return failure(id.error().message());
    return std::to_string(*id);
  });
  addon.commands.emplace("unlisten", [](const Window& caller, const Json& args) -> Reply {
    auto id = required(args, "eventId", "unlisten", Kind::Number);
    if (!id) return std::unexpected(id.error());
    // An id no listener has (one removed already) is no error, as with the toolkit.
    if ((*id)->is_number_unsigned()) caller.app().unlisten_front_end((*id)->get<ListenerId>());
    return "null";
  });
  return addon;
}

}  // namespace quib::shell
