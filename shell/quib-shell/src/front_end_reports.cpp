// What front ends report about their windows (focus, navigation, size, theme, a menu item chosen)
// reaches the windows as the platform's own events would. A report that does not read, or names
// no open window, is dropped.
#include "quib/shell/app.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quib/codec/json.hpp"

#include "app_inner.hpp"

namespace quib::shell {

// What front ends report about their windows reaches the windows as the platform's own events.
// Payloads that do not read, or name no open window, are ignored.
void App::listen_to_front_ends() {
  auto on = [this](std::string_view event, auto act) {
    listen(std::string(event), [weak = std::weak_ptr<AppInner>(inner_), act](ListenerId, const std::string& payload) {
      auto inner = weak.lock();
      if (!inner) return;
      auto body = nlohmann::json::parse(payload, nullptr, false);
      if (!body.is_object()) return;
      act(App(std::move(inner)), body);
    });
  };
  auto window_of = [](const App& app, const nlohmann::json& body) -> std::optional<Window> {
    auto label = body.find("label");
    if (label == body.end() || !label->is_string()) return std::nullopt;
    return app.get_window(label->get<std::string>());
  };
  on(kFrontEndFocusEvent, [window_of](App app, const nlohmann::json& body) {
    if (auto window = window_of(app, body)) window->focus_gained();
  });
  on(kFrontEndNavigateEvent, [window_of](App app, const nlohmann::json& body) {
    auto window = window_of(app, body);
    auto url = body.find("url");
    if (window && url != body.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
      window->set_url(url->get<std::string>());
    }
  });
  on(kFrontEndResizeEvent, [window_of](App app, const nlohmann::json& body) {
    auto window = window_of(app, body);
    auto width = body.find("width");
    auto height = body.find("height");
    if (window && width != body.end() && width->is_number() && height != body.end() && height->is_number()) {
      window->set_size(width->get<double>(), height->get<double>());
    }
  });
  on(kFrontEndThemeEvent, [window_of](App app, const nlohmann::json& body) {
    auto window = window_of(app, body);
    auto theme = body.find("theme");
    if (window && theme != body.end() && theme->is_string()) window->set_theme(theme->get<std::string>());
  });
  on(kFrontEndMenuEvent, [](App app, const nlohmann::json& body) {
    auto id = body.find("id");
    if (id != body.end() && id->is_string()) app.menu_event(id->get<std::string>());
  });
}

}  // namespace quib::shell
