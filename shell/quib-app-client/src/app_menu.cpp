// The menu bar and what its items (and the developer items other menus may carry) do.
#include "quib/app_client/app_menu.hpp"

#include <cstdint>

#include <spdlog/spdlog.h>

#include "quib/app_client/background.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/desktop.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/codec/codec.hpp"

namespace quib::app_client {
namespace {

shell::MenuItem custom(std::string id, std::string text, std::string accelerator) {
  shell::MenuItem item;
  item.id = std::move(id);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}

shell::MenuItem separator() {
  shell::MenuItem item;
  item.separator = true;
  return item;
}

// An event every window hears, with the payload true.
void emit_to_all(const shell::Window& window, std::string_view event) { (void)window.app().emit_all(event, "true"); }

// W x (W x num / 16) physical pixels, W the window's outer width, in unsigned 32-bit steps.
void reset_ratio(shell::Window window, std::uint32_t num) {
  auto size = window.inner_size();
  // A window whose size can't be read is left as it is.
  if (!size) return;
  const std::uint32_t width = size->width;
  // Multiplying before dividing loses less to rounding: at width 1100, num 9 gives 9900 / 16 =
  // 618, where 1100 / 16 * 9 would give 612. With num 10 the height is 687.
  window.set_physical_size(width, width * num / 16);
}

}  // namespace

// Builds the menu from the generated context alone and leaves the application argument unused. A
// context that fails to load is the one error returned here, passed on as a ShellError.
std::expected<shell::Menu, shell::ShellError> build_app_menu(const shell::App&) {
  using shell::PredefinedMenuItem;
  using shell::predefined_item;
  auto context = generated_context();
  if (!context) return std::unexpected(shell::ShellError{context.error()});
  shell::AboutMetadata about;
  about.name = context->package.name;
  about.version = context->config.version;
  about.copyright = context->config.licence;
  // The package's authors are one string, which becomes a single entry in the list; when it is
  // empty the field keeps its default.
  if (!context->package.authors.empty()) about.authors = {context->package.authors};

  shell::Menu menu;
  menu.submenus.push_back({"", "File", {predefined_item(PredefinedMenuItem::CloseWindow), predefined_item(PredefinedMenuItem::Quit)}});
  menu.submenus.push_back({"", "Edit",
                           {predefined_item(PredefinedMenuItem::Undo), predefined_item(PredefinedMenuItem::Redo), separator(),
                            predefined_item(PredefinedMenuItem::Cut), predefined_item(PredefinedMenuItem::Copy),
                            predefined_item(PredefinedMenuItem::Paste), predefined_item(PredefinedMenuItem::SelectAll)}});
  // These ids are the strings on_menu_event compares against, and the zoom ones also become event
  // names, so renaming one here means changing the handler and whatever listens for the event.
  menu.submenus.push_back({"", "View",
                           {custom("zoom_reset", "Zoom to Actual Size", "CmdOrCtrl+0"),
                            custom("zoom_in", "Zoom In", "CmdOrCtrl+="), custom("zoom_out", "Zoom Out", "CmdOrCtrl+-")}});
  menu.submenus.push_back({std::string(shell::kWindowSubmenuId), "Window",
                           {predefined_item(PredefinedMenuItem::Minimize), predefined_item(PredefinedMenuItem::Maximize),
                            predefined_item(PredefinedMenuItem::CloseWindow)}});
  menu.submenus.push_back({std::string(shell::kHelpSubmenuId), "Help", {predefined_item(PredefinedMenuItem::About, about)}});
  return menu;
}

std::expected<void, shell::ShellError> set_window_menu(const shell::Window& window) {
  shell::App app = window.app();
  auto menu = build_app_menu(app);
  if (!menu) return std::unexpected(menu.error());
  // The handler below is registered only once the menu is attached. The shell's own error is
  // replaced by a fixed text, so its cause does not reach the caller.
  if (auto attached = shell::Window(window).set_menu(std::move(*menu)); !attached) {
    return std::unexpected(shell::ShellError{"Failed to set app menu"});
  }
  // The handler captures its own copy of the window, so it does not depend on the caller's
  // reference staying alive.
  app.set_menu_handler(window.label(), [window](const std::string& id) { on_menu_event(window, id); });
  return {};
}

// Dispatches on the item's id. It accepts more ids than build_app_menu creates, such as the "dev."
// ones, and an id that matches no branch does nothing.
void on_menu_event(const shell::Window& window, const std::string& id) {
  // Only a focused window acts on the item; a focus query that fails counts as not focused.
  if (!window.is_focused().value_or(false)) return;
  shell::Window target = window;
  if (id == "close") {
    target.close();
  } else if (id == "zoom_in" || id == "zoom_out" || id == "zoom_reset" || id == "settings") {
    // The id itself is the event's name here, while the two developer events below are sent
    // without their "dev." prefix. All of them go to every window, not just the focused one.
    emit_to_all(window, id);
  } else if (id == "dev.show_home") {
    emit_to_all(window, "show_home");
  } else if (id == "dev.generate_theme_css") {
    emit_to_all(window, "generate_theme_css");
  } else if (id == "hacked_quit") {
    // Takes in all the application's windows, unlike "close", which acts on this one.
    close_windows(window.app().windows());
  } else if (id == "dev.refresh") {
    (void)window.eval("location.reload()");
  } else if (id == "open_feedback") {
    shell::App app = window.app();
    auto opened = desktop_services(app)->open_url(service_endpoints(app).feedback_page_url);
    // A failure to open the page is only logged; the user sees nothing from here.
    if (!opened) app_log().warn("Failed to open feedback {}", codec::to_debug(opened.error()));
  } else if (id == "dev.reset_size") {
    target.set_size(1100, 600);
  } else if (id == "dev.reset_size_16x9") {
    reset_ratio(target, 9);
  } else if (id == "dev.reset_size_16x10") {
    reset_ratio(target, 10);
  } else if (id == "dev.toggle_devtools") {
    if (target.is_devtools_open()) {
      target.close_devtools();
    } else {
      target.open_devtools();
    }
  }
}

}  // namespace quib::app_client
