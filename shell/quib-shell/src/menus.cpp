// Menus as data plus events: the predefined items, the handlers that hear a chosen item, and the
// accelerators, which choose an item of the window's menu or do what a predefined item does.
#include "quib/shell/app.hpp"

#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_inner.hpp"

namespace quib::shell {

namespace {

// "CmdOrCtrl+=" and "ctrl + =" name the same keys here.
std::string normal_accelerator(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    // The cast keeps a byte above 0x7F from reaching tolower as a negative value, which is
    // undefined.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Only an alias at the start is rewritten: "CmdOrCtrl+Shift+Z" becomes "ctrl+shift+z". Modifiers
  // are not reordered, so two accelerators match only when they list them in the same order.
  for (std::string_view alias : {"cmdorctrl", "commandorcontrol", "cmdorcontrol", "commandorctrl"}) {
    if (out.starts_with(alias)) out = "ctrl" + out.substr(alias.size());
  }
  return out;
}

}  // namespace

MenuItem predefined_item(PredefinedMenuItem kind, std::optional<AboutMetadata> about) {
  struct Entry {
    const char* text;
    const char* accelerator;
  };
  // Indexed by the value of the kind, so the rows must keep the order of PredefinedMenuItem.
  static constexpr Entry kEntries[] = {
      {"Close Window", "Ctrl+W"}, {"Quit", "Ctrl+Q"},   {"Undo", "Ctrl+Z"},
      {"Redo", "Ctrl+Y"},         {"Cut", "Ctrl+X"},    {"Copy", "Ctrl+C"},
      {"Paste", "Ctrl+V"},        {"Select All", "Ctrl+A"}, {"Minimize", ""},
      {"Maximize", ""},           {"About", ""},
  };
  const Entry& entry = kEntries[static_cast<std::size_t>(kind)];
  MenuItem item;
  item.text = entry.text;
  // Reads the name before `about` is moved into the item below; without metadata the table's text
  // stays.
  if (kind == PredefinedMenuItem::About && about) item.text = "About " + about->name;
  item.accelerator = entry.accelerator;
  item.predefined = kind;
  item.about = std::move(about);
  return item;
}

// One handler per label: setting it again replaces the earlier one.
void App::set_menu_handler(const std::string& label, MenuHandler handler) {
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->menu_handlers.insert_or_assign(label, std::move(handler));
}

void App::menu_event(const std::string& item_id) const {
  // Copied under the lock and called after it is released, so a handler may call set_menu_handler
  // without blocking on its own thread. One replaced meanwhile may still hear this event.
  std::vector<MenuHandler> handlers;
  {
    std::lock_guard lock(inner_->handlers_mutex);
    for (const auto& [label, handler] : inner_->menu_handlers) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler(item_id);
}

// True when an enabled item matches, false without a window, a menu or a match. The first match in
// menu order wins.
bool App::press_accelerator(std::string_view label, std::string_view accelerator) {
  auto window = get_window(label);
  if (!window) return false;
  auto menu = window->menu();
  if (!menu) return false;
  const std::string wanted = normal_accelerator(accelerator);
  for (const auto& submenu : menu->submenus) {
    for (const auto& item : submenu.items) {
      // A disabled item is passed over, so a later enabled one with the same keys can still match.
      if (item.separator || !item.enabled || item.accelerator.empty() ||
          normal_accelerator(item.accelerator) != wanted) {
        continue;
      }
      if (!item.predefined) {
        menu_event(item.id);
        return true;
      }
      switch (*item.predefined) {
        case PredefinedMenuItem::CloseWindow: window->close(); break;
        case PredefinedMenuItem::Quit: request_exit(0); break;
        case PredefinedMenuItem::Minimize: window->minimize(); break;
        case PredefinedMenuItem::Maximize:
          // A state that cannot be read counts as not maximized.
          if (window->is_maximized().value_or(false)) {
            window->unmaximize();
          } else {
            window->maximize();
          }
          break;
        default: break;  // editing happens in the page
      }
      // Reached from the default case too, so a matched editing item reports true though nothing
      // was done here.
      return true;
    }
  }
  return false;
}

}  // namespace quib::shell
