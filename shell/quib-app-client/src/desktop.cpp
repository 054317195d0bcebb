// The system's clipboard and link opener, through the desktop's own programs.
#include "quib/app_client/desktop.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "quib/process/process.hpp"

namespace quib::app_client {
namespace {

// Applies to each program run on its own, so a helper that hangs cannot hold its caller for good.
constexpr std::chrono::milliseconds kProgramLimit{5000};

// Keeps no state: each call looks at the environment again and picks the program for the display
// it finds.
class SystemDesktop final : public DesktopServices {
 public:
  std::expected<void, std::string> copy_text(std::string_view text) override {
    process::HiddenCommand command;
    // Wayland is asked first because such a session often sets DISPLAY as well, for X11 programs;
    // the other order would pick xclip there. A variable that is set but empty still counts as
    // present.
    if (std::getenv("WAYLAND_DISPLAY")) {
      command.program = "wl-copy";
    } else if (std::getenv("DISPLAY")) {
      command.program = "xclip";
      // Without this, xclip uses the primary selection, the one pasted with the middle button.
      command.args = {"-selection", "clipboard"};
    } else {
      return std::unexpected(std::string("No clipboard: neither a Wayland nor an X11 display is set"));
    }
    // The text goes on standard input, never on the command line where other processes see it.
    auto copied = process::run_output(command, {.input = std::string(text), .limit = kProgramLimit, .stop = {}});
    // Two different failures: the run itself went wrong, or the program ran and reported an error
    // through its exit status.
    if (!copied) return std::unexpected(copied.error().message);
    if (copied->exit_code != 0) {
      return std::unexpected(
          fmt::format("'{}' failed with exit status {}", command.program, copied->exit_code));
    }
    return {};
  }

  std::expected<std::string, std::string> read_text() override {
    process::HiddenCommand command;
    if (std::getenv("WAYLAND_DISPLAY")) {
      command.program = "wl-paste";
      // wl-paste otherwise adds a newline, and the text would come back different from what was
      // copied.
      command.args = {"--no-newline"};
    } else if (std::getenv("DISPLAY")) {
      command.program = "xclip";
      // With -o xclip prints the selection; without it, it would read standard input and replace
      // the clipboard.
      command.args = {"-selection", "clipboard", "-o"};
    } else {
      return std::unexpected(std::string("No clipboard: neither a Wayland nor an X11 display is set"));
    }
    auto pasted = process::run_output(command, {.input = {}, .limit = kProgramLimit, .stop = {}});
    if (!pasted) return std::unexpected(pasted.error().message);
    if (pasted->exit_code != 0) {
      return std::unexpected(fmt::format("'{}' failed with exit status {}", command.program, pasted->exit_code));
    }
    return std::move(pasted->standard_output);
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    auto opened = process::run_hidden("xdg-open", url, kProgramLimit);
    if (!opened) return std::unexpected(opened.error().message);
    return {};
  }
};

}  // namespace

std::shared_ptr<DesktopServices> system_desktop() { return std::make_shared<SystemDesktop>(); }

// A registered service takes precedence over the system's. Otherwise each call makes a new object,
// which costs little as it holds nothing.
std::shared_ptr<DesktopServices> desktop_services(const shell::App& app) {
  if (auto registered = app.try_state<DesktopServices>()) return registered;
  return system_desktop();
}

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "mailto") return colon + 1 < url.size();
  // A web link needs its host: "http:foo" is not one.
  return (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
}

}  // namespace quib::app_client
