// The appearance service, its start-up script and where its value comes from.
#include "quib/system_appearance/system_appearance.hpp"

#include <cstdlib>
#include <memory>

namespace quib::system_appearance {

std::string_view appearance_text(Appearance appearance) {
  return appearance == Appearance::Dark ? "dark" : "light";
}

// The match is exact and case-sensitive, so "Dark" and an empty text both give none.
std::optional<Appearance> appearance_from_text(std::string_view text) {
  if (text == "dark") return Appearance::Dark;
  if (text == "light") return Appearance::Light;
  return std::nullopt;
}

// An optional is a flag and a value, so the lock keeps a reader from seeing half a change. Passing
// none makes the appearance unknown again.
void SystemAppearance::set(std::optional<Appearance> value) {
  std::lock_guard lock(mutex_);
  value_ = value;
}

std::optional<Appearance> SystemAppearance::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::optional<Appearance> current_appearance(const SystemAppearance& service) { return service.get(); }

// The text goes between the quotes unescaped, which works because appearance_text yields nothing
// but "dark" or "light".
std::string initial_appearance_script(Appearance appearance) {
  return "window.__QUIB_INITIAL_APPEARANCE__ = \"" + std::string(appearance_text(appearance)) + "\";";
}

std::optional<Appearance> appearance_from_gtk_theme(std::string_view theme) {
  // The last colon counts: "A:B:dark" gives "dark", while "Adwaita:" leaves an empty variant and
  // so none.
  const auto colon = theme.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return appearance_from_text(theme.substr(colon + 1));
}

void register_system_appearance(shell::App& app) {
  const char* theme = std::getenv("GTK_THEME");
  // An unset variable comes back as a null pointer, which must not become a string_view, hence the
  // test before the call.
  app.manage_shared(std::make_shared<SystemAppearance>(theme ? appearance_from_gtk_theme(theme) : std::nullopt));
  // The service lives in the registry; the handler looks it up each time, so it keeps nothing
  // alive past shutdown.
  app.on_window_event([](const shell::Window& window, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::ThemeChanged) return;
    auto appearance = appearance_from_text(event.theme);
    // A theme text that names no appearance leaves the held value alone instead of clearing it.
    if (!appearance) return;
    if (auto service = window.app().try_state<SystemAppearance>()) service->set(appearance);
  });
}

std::optional<std::string> initial_script_for(const shell::App& app) {
  auto service = app.try_state<SystemAppearance>();
  if (!service) return std::nullopt;
  auto appearance = current_appearance(*service);
  if (!appearance) return std::nullopt;
  return initial_appearance_script(*appearance);
}

}  // namespace quib::system_appearance
