// The seam toward the desktop outside the windows: the system clipboard and the program that
// opens links. Set-up registers the system's (registered first wins, so a test registers its own
// before); plugins reach them through the host services.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quib::app_client {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Errors are the text to show.
  [[nodiscard]] virtual std::expected<void, std::string> copy_text(std::string_view text) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// The desktop's own programs: wl-copy on Wayland, else xclip on X11, given the text on standard
// input; xdg-open for links. Each run is bounded to 5 s.
std::shared_ptr<DesktopServices> system_desktop();

// Whether a plugin may have `url` opened: http, https and mailto only (scheme in any case).
bool is_openable_url(std::string_view url);

}  // namespace quib::app_client
