// The "window" and "webview" add-ons: what a page may do to its window, headless. Each command
// changes the window's record as the platform would (raising the same window events, which its
// front ends hear) and answers what the platform answers. There is no native window to drag
// and no full-screen mode here.
#include "core_addons.hpp"

namespace quib::shell {
namespace {

using namespace addon_args;

// A command that acts on its window and answers null.
AddonCommand action(std::string_view name, void (*act)(Window&)) {
  return [name, act](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, name);
    if (!window) return std::unexpected(window.error());
    act(*window);
    return "null";
  };
}

// A command that answers a yes-or-no question about its window.
AddonCommand question(std::string_view name, std::expected<bool, ShellError> (*ask)(const Window&)) {
  return [name, ask](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, name);
    if (!window) return std::unexpected(window.error());
    auto answer = ask(*window);
    if (!answer) return failure(answer.error().message());
    return *answer ? "true" : "false";
  };
}

std::expected<bool, ShellError> open_window(const Window& window) {
  if (window.is_closed()) return std::unexpected(ShellError{"window closed"});
  return true;
}

}  // namespace

Addon core_window_addon() {
  Addon addon{"window", nullptr, {}};
  addon.commands.emplace("close", action("close", [](Window& w) { w.close(); }));
  addon.commands.emplace("show", action("show", [](Window& w) { w.show(); }));
  addon.commands.emplace("hide", action("hide", [](Window& w) { w.hide(); }));
  addon.commands.emplace("maximize", action("maximize", [](Window& w) { w.maximize(); }));
  addon.commands.emplace("unmaximize", action("unmaximize", [](Window& w) { w.unmaximize(); }));
  addon.commands.emplace("minimize", action("minimize", [](Window& w) { w.minimize(); }));
  addon.commands.emplace("unminimize", action("unminimize", [](Window& w) { w.unminimize(); }));
  addon.commands.emplace("internal_toggle_maximize", action("internal_toggle_maximize", [](Window& w) {
                           if (w.is_maximized().value_or(false)) {
                             w.unmaximize();
                           } else {
                             w.maximize();
                           }
                         }));
  addon.commands.emplace("set_focus", action("set_focus", [](Window& w) { (void)w.focus(); }));
  // The page starts a drag of its title bar; no native window moves here.
  addon.commands.emplace("start_dragging", action("start_dragging", [](Window&) {}));

  addon.commands.emplace("is_maximized", question("is_maximized", [](const Window& w) { return w.is_maximized(); }));
  addon.commands.emplace("is_minimized", question("is_minimized", [](const Window& w) { return w.is_minimized(); }));
  addon.commands.emplace("is_visible", question("is_visible", [](const Window& w) { return w.is_visible(); }));
  addon.commands.emplace("is_focused", question("is_focused", [](const Window& w) { return w.is_focused(); }));
  addon.commands.emplace("is_decorated", question("is_decorated", [](const Window& w) -> std::expected<bool, ShellError> {
                           auto open = open_window(w);
                           if (!open) return open;
                           return w.info().decorations;
                         }));
  addon.commands.emplace("is_fullscreen", question("is_fullscreen", [](const Window& w) -> std::expected<bool, ShellError> {
                           auto open = open_window(w);
                           if (!open) return open;
                           return false;
                         }));

  addon.commands.emplace("title", [](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, "title");
    if (!window) return std::unexpected(window.error());
    return json_string(window->info().title);
  });
  addon.commands.emplace("theme", [](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, "theme");
    if (!window) return std::unexpected(window.error());
    if (window->is_closed()) return failure("window closed");
    return json_string(window->info().theme);
  });
  addon.commands.emplace("set_title", [](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, "set_title");
    if (!window) return std::unexpected(window.error());
    auto title = required(args, "value", "set_title", Kind::Text);
    if (!title) return std::unexpected(title.error());
    window->set_title((*title)->get<std::string>());
    return "null";
  });
  addon.commands.emplace("set_decorations", [](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, "set_decorations");
    if (!window) return std::unexpected(window.error());
    auto decorations = required(args, "value", "set_decorations", Kind::Boolean);
    if (!decorations) return std::unexpected(decorations.error());
    window->set_decorations((*decorations)->get<bool>());
    return "null";
  });
  return addon;
}

Addon core_webview_addon() {
  Addon addon{"webview", nullptr, {}};
  // The factor is kept on the window for the page to apply; the platform's limits are its own.
  addon.commands.emplace("set_webview_zoom", [](const Window& caller, const Json& args) -> Reply {
    auto window = target_window(caller, args, "set_webview_zoom");
    if (!window) return std::unexpected(window.error());
    auto value = required(args, "value", "set_webview_zoom", Kind::Number);
    if (!value) return std::unexpected(value.error());
    const double zoom = (*value)->get<double>();
    if (!(zoom > 0)) return failure("the zoom factor must be above 0, not " + (*value)->dump());
    if (window->is_closed()) return failure("window closed");
    window->set_zoom(zoom);
    return "null";
  });
  return addon;
}

}  // namespace quib::shell
