// The seam toward the desktop outside the windows: the system clipboard and the program that
// opens links. Set-up registers the system's (registered first wins, so a test registers its own
// before); plugins reach them through the host services.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quib/shell/app.hpp"

namespace quib::app_client {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Errors are the text to show.
  [[nodiscard]] virtual std::expected<void, std::string> copy_text(std::string_view text) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // A local file or directory, with the program the desktop picks for it.
  [[nodiscard]] virtual std::expected<void, std::string> open_path(std::string_view path) { return open_url(path); }
  // The clipboard's text. Not every desktop lets a program read it.
  [[nodiscard]] virtual std::expected<std::string, std::string> read_text() {
    return std::unexpected(std::string("Reading the clipboard is not supported here"));
  }
};

// The desktop's own programs: wl-copy on Wayland, else xclip on X11, given the text on standard
// input; xdg-open for links. Each run is bounded to 5 s.
std::shared_ptr<DesktopServices> system_desktop();

// The registered services (the clipboard and opener add-ons register the system's), or the
// system's when none is.
std::shared_ptr<DesktopServices> desktop_services(const shell::App& app);

// Whether a plugin may have `url` opened: http, https and mailto only (scheme in any case).
bool is_openable_url(std::string_view url);

}  // namespace quib::app_client
