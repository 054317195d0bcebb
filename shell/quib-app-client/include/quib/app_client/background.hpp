// The background tasks' shared pieces: the addresses of the maker's services (settings, which
// tests point at 127.0.0.1), the tasks' waits, and the three check states, each behind an
// asynchronous mutex that a check holds from its interval test to its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quib/plugins/async.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

struct ServiceEndpoints {
  std::vector<std::string> update_endpoints;  // the updater's, with its placeholders
  std::string updater_pubkey;                 // base64 of a minisign public key
  std::string notifications_url;              // "/notifications" is appended
  std::string api_base_url;                   // ".../api/v1"; "/app-feedback" is appended
  std::string feedback_page_url;              // the page the menu's feedback item opens
};
// The built-in configuration's addresses; $QUIB_UPDATE_ENDPOINT (with the updater's
// placeholders) and $QUIB_NOTIFICATIONS_URL replace the update and notification services'.
ServiceEndpoints default_service_endpoints();

// How long the tasks wait; tests shorten them.
struct BackgroundTimings {
  std::chrono::milliseconds update_delay{3000};
  std::chrono::milliseconds notification_delay{4000};
  std::chrono::milliseconds plugin_update_delay{3000};
  std::chrono::milliseconds ack_timeout{3000};
  std::chrono::milliseconds crash_notice_delay{3000};
  std::chrono::milliseconds crash_window_poll{500};
  // The update service's answer to a check, and a download: a service that never answers must
  // not hold the updater's lock for ever.
  std::chrono::milliseconds update_check_timeout{30000};
  std::chrono::milliseconds update_download_timeout{300000};
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct QuibUpdater {
  std::optional<SteadyTime> last_update_check;
};
struct QuibNotifier {
  std::optional<SteadyTime> last_check;
};
struct PluginUpdater {
  std::optional<SteadyTime> last_check;
};

// A state and the asynchronous mutex its users hold while they use it.
template <class T>
struct Guarded {
  plugins::async::AsyncMutex mutex;
  T value;
};

// Registered by the set-up step (the plugin updater by the plugins add-on); a service already
// registered (a test's) is kept.
void register_background_services(shell::App& app);

Guarded<QuibUpdater>& updater_state(const shell::App& app);
Guarded<QuibNotifier>& notifier_state(const shell::App& app);
Guarded<PluginUpdater>& plugin_updater_state(const shell::App& app);
const ServiceEndpoints& service_endpoints(const shell::App& app);
const BackgroundTimings& background_timings(const shell::App& app);

// The run-event handlers: the ready event opens the first main window (with the menu) and
// starts the launch-history task; a window that gains focus starts the update and notification
// checks. Installed by `app_run`; both run on the thread that raises the event.
void on_ready_open_main_window(shell::App& app);
void install_focus_checks(shell::App& app);

}  // namespace quib::app_client
