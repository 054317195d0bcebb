// The background services' registration, the run-event handlers of the application (the first
// window at the ready event, the checks at each focus gain) and the service addresses.
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "service_work.hpp"
#include "quib/api/api.hpp"
#include "quib/app_client/app_menu.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/notifications.hpp"
#include "quib/app_client/updates.hpp"
#include "quib/app_client/uri_scheme.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/system_appearance/system_appearance.hpp"
#include "quib/window/window.hpp"

namespace quib::app_client {

namespace async = plugins::async;

namespace {

// A service's address from the environment when it names one (a test's own server, an
// installation that must not call out), else the built-in one.
std::string configured(const char* variable, std::string built_in) {
  const char* value = std::getenv(variable);
  return value && *value ? std::string(value) : std::move(built_in);
}

}  // namespace

ServiceEndpoints default_service_endpoints() {
  // The context is built from constants; it cannot fail once the program has started.
  const AppContext context = generated_context().value_or(AppContext{});
  ServiceEndpoints endpoints;
  endpoints.update_endpoints = {configured("QUIB_UPDATE_ENDPOINT", context.config.update_endpoint)};
  endpoints.updater_pubkey = context.config.updater_pubkey;
  endpoints.notifications_url = configured("QUIB_NOTIFICATIONS_URL", context.config.notifications_url);
  endpoints.api_base_url = std::string(api::kDefaultApiBaseUrl);
  endpoints.feedback_page_url = context.config.feedback_page_url;
  return endpoints;
}

void register_background_services(shell::App& app) {
  // Registered first wins: the add-ons' and a test's own stay.
  app.manage(default_service_endpoints());
  app.manage(BackgroundTimings{});
  app.manage_shared(std::make_shared<Guarded<QuibUpdater>>());
  app.manage_shared(std::make_shared<Guarded<QuibNotifier>>());
  app.manage(uri_scheme::app_deep_link_actions());
  system_appearance::register_system_appearance(app);
}

Guarded<QuibUpdater>& updater_state(const shell::App& app) { return app.state<Guarded<QuibUpdater>>(); }
Guarded<QuibNotifier>& notifier_state(const shell::App& app) { return app.state<Guarded<QuibNotifier>>(); }
Guarded<PluginUpdater>& plugin_updater_state(const shell::App& app) { return app.state<Guarded<PluginUpdater>>(); }
const ServiceEndpoints& service_endpoints(const shell::App& app) { return app.state<ServiceEndpoints>(); }
const BackgroundTimings& background_timings(const shell::App& app) { return app.state<BackgroundTimings>(); }

void on_ready_open_main_window(shell::App& app) {
  // The settings' title-bar choice; a database that gives no connection leaves the default.
  auto settings = read_db(app, [](models::ClientDbReader& db) { return models::get_settings(db); });
  const bool native_titlebar = settings && settings->use_native_titlebar;
  auto window = quib::window::create_main_window(app, "/", system_appearance::initial_script_for(app), native_titlebar);
  // Neither failure stops the application: it runs on without a window, or without a menu.
  if (window) (void)set_window_menu(*window);
  async::spawn(app.runtime().executor(), app_log(), "launch history", log_launch_info(app));
}

void install_focus_checks(shell::App& app) {
  app.on_window_event([](const shell::Window& window, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::Focused || !event.focused) return;
    shell::App running = window.app();
    async::spawn(running.runtime().executor(), app_log(), "update check", updates::background_update_check(window));
    async::spawn(running.runtime().executor(), app_log(), "notification check",
                 notifications::notification_task(shell::WeakApp(running)));
  });
}

}  // namespace quib::app_client
