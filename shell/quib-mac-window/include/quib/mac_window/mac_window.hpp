// The window add-on "quib-mac-window": two commands on the calling window, `set_title` and
// `set_theme`, and the native-title-bar flag the set-up step copies from the settings. The
// add-on's name is the desktop one; on this platform it sets the title and accepts, without
// applying, a background colour: there is no native window theme to paint.
#pragma once

#include <atomic>
#include <string_view>

#include "quib/shell/app.hpp"

namespace quib::mac_window {

inline constexpr std::string_view kAddonName = "quib-mac-window";

// The add-on's state: whether windows use the native title bar.
struct WindowAddonState {
  std::atomic<bool> use_native_titlebar{false};
};

shell::Addon addon();

}  // namespace quib::mac_window
