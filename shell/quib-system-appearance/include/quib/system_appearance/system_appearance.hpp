// The system's light or dark appearance as a shared service, and the one-line start-up script
// that tells a new window's page which appearance to start with before its own scripts run.
//
// This platform has no appearance setting every desktop shares: the service starts from
// $GTK_THEME's ":dark"/":light" variant when it names one (else no appearance is known), and
// follows the windows' ThemeChanged events from then on.
//
// Thread-safety: SystemAppearance may be read and set from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quib/shell/app.hpp"

namespace quib::system_appearance {

enum class Appearance : std::uint8_t { Dark, Light };

// "dark" or "light".
std::string_view appearance_text(Appearance appearance);
// The appearance a theme text names ("dark", "light"); none for any other text.
std::optional<Appearance> appearance_from_text(std::string_view text);

class SystemAppearance {
 public:
  SystemAppearance() = default;
  explicit SystemAppearance(std::optional<Appearance> initial) : value_(initial) {}
  void set(std::optional<Appearance> value);
  std::optional<Appearance> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Appearance> value_;
};

// The held appearance, the lock taken only for the read.
std::optional<Appearance> current_appearance(const SystemAppearance& service);

// window.__QUIB_INITIAL_APPEARANCE__ = "dark";
std::string initial_appearance_script(Appearance appearance);

// What $GTK_THEME says: "Adwaita:dark" is dark, "Adwaita:light" light, anything else none.
std::optional<Appearance> appearance_from_gtk_theme(std::string_view theme);

// Registers the service (a registered one is kept), starting from the environment, and keeps it
// current from the windows' ThemeChanged events.
void register_system_appearance(shell::App& app);

// The script for new main and child windows: none while the service is absent or knows nothing.
std::optional<std::string> initial_script_for(const shell::App& app);

}  // namespace quib::system_appearance
