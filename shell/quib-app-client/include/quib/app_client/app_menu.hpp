// The application menu every main and child window carries: the platform's window, editing and
// quit items and three zoom items of its own; a choice in the focused window becomes an event
// for every window or an action on that window.
#pragma once

#include <expected>
#include <string>

#include "quib/shell/app.hpp"

namespace quib::app_client {

// File, Edit, View (zoom_reset, zoom_in, zoom_out), Window, Help (about).
[[nodiscard]] std::expected<shell::Menu, shell::ShellError> build_app_menu(const shell::App& app);

// Builds the menu, attaches it to `window` ("Failed to set app menu" when that fails) and makes
// on_menu_event its handler (replacing an earlier one).
[[nodiscard]] std::expected<void, shell::ShellError> set_window_menu(const shell::Window& window);

// A menu choice as `window`'s handler hears it: only the focused window acts.
void on_menu_event(const shell::Window& window, const std::string& id);

}  // namespace quib::app_client
