// The application's answers to events from plugins: the entry that sends each request to the
// core's handler (libs/quib-plugin-host) or to the host handler here (windows, prompts, toasts,
// clipboard, links, rendering, sending, cookies, and the plugins' own error and reload notices),
// and the per-event task that turns the result into the one reply.
//
// A plugin acts for the window of its event's context and inside its workspace: it sends only
// requests of that workspace, closes and takes over only windows it opened itself, and opens
// only http, https and mailto links. A prompt ends with an error when its window closes.
// Log targets quib_app_client, quib_app_client::plugin_events.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/plugin_handle.hpp"
#include "quib/shell/app.hpp"

namespace quib::plugins {
class PluginManager;
}

namespace quib::app_client::plugin_events {

// The reply to send back; null when there is nothing to send. Boxed rather than an optional: an
// optional payload inside an awaited result costs g++ 12 gigabytes of conversion checks over the
// payload union's 96 alternatives.
struct HostAnswer {
  std::unique_ptr<plugins::InternalEventPayload> payload;
};

// The answer, or the failure that becomes an error reply and a toast.
using HostReply = std::expected<HostAnswer, AppError>;

// The whole handling of one event sent by `plugin`.
[[nodiscard]] boost::asio::awaitable<HostReply> handle_plugin_event(shell::App app, plugins::InternalEvent event,
                                                                    plugins::PluginHandle plugin);

// The kinds the core handler hands over (it routes `event.payload` again itself).
[[nodiscard]] boost::asio::awaitable<HostReply> handle_host_request(shell::App app, plugins::InternalEvent event,
                                                                    plugins::PluginHandle plugin,
                                                                    plugins::PluginContext context);

// The per-event task: handles the event and replies to the plugin that sent it. A failure is
// logged ("Failed to handle plugin event: {}"), shown to every window as a danger toast for
// 30 s and answered with an error_response.
boost::asio::awaitable<void> reply_to_plugin_event(shell::WeakApp app, plugins::PluginManager manager,
                                                   plugins::InternalEvent event);

}  // namespace quib::app_client::plugin_events
