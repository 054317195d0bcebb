// The HTTP send pipeline's authentication step: the rendered request's scheme applied through
// `authenticate` (authentication.hpp) and its additions put on the request about to go out.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quib/plugin_host/authentication.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/pipeline.hpp"

namespace quib::plugin_events {

// The text of an in-memory body the plugin may see: none for a stream, a body over kMaxAuthBody
// or bytes that are not UTF-8.
std::optional<std::string> auth_body(const std::optional<http::SendableBody>& body);

// The HTTP pipeline's authentication step over `authenticate`. With a cancel signal the step
// ends with "Request canceled" as soon as the signal is set (checked every few milliseconds while
// a plugin is asked), leaving the request as it was.
class PluginAuthHook final : public send::AuthHook {
 public:
  PluginAuthHook(PluginManagerSource manager, plugins::PluginContext context,
                 std::optional<send::CancelReceiver> cancel)
      : manager_(std::move(manager)), context_(std::move(context)), cancel_(std::move(cancel)) {}

  boost::asio::awaitable<std::expected<void, std::string>> apply(
      const models::HttpRequest& rendered, const std::string& auth_context_id,
      http::SendableHttpRequest& request) override;

 private:
  PluginManagerSource manager_;
  plugins::PluginContext context_;
  std::optional<send::CancelReceiver> cancel_;
};

}  // namespace quib::plugin_events
