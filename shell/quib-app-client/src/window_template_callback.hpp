// The template callback of a call from a window, and the rendering of plugin form values with
// the environments of the record the form belongs to.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service_work.hpp"
#include "quib/models/any_model.hpp"
#include "quib/plugins/context.hpp"
#include "quib/plugins/events_common.hpp"
#include "quib/shell/app.hpp"
#include "quib/templates/renderer.hpp"

namespace quib::app_client {

// The callback for one render made for a window (a command, a send). Template functions are
// answered by the plugins: the manager is awaited at the first function call, so a text without
// functions never waits for the plugin runtime to boot. The core's own functions (secure,
// keychain, keyring) are answered natively (run_native) and never reach a plugin; a "secure"
// value is encrypted for the window's workspace when tokens are written back.
class WindowTemplateCallback final : public templates::TemplateCallback {
 public:
  WindowTemplateCallback(shell::App app, plugins::PluginContext context, plugins::RenderPurpose purpose)
      : app_(std::move(app)), context_(std::move(context)), purpose_(purpose) {}

  templates::RenderResult<std::string> run(std::string fn_name,
                                           templates::FunctionArgs args) override;
  [[nodiscard]] std::expected<std::string, templates::TemplateError> transform_arg(
      std::string_view fn_name, std::string_view arg_name, std::string_view arg_value) override;

  plugins::RenderPurpose purpose() const { return purpose_; }

 private:
  // The answer of a native function, or none when `fn_name` is not one.
  boost::asio::awaitable<std::optional<std::expected<std::string, templates::TemplateError>>> run_native(
      std::string fn_name, templates::FunctionArgs args);

  shell::App app_;
  plugins::PluginContext context_;  // the window, and the workspace it shows
  plugins::RenderPurpose purpose_;
};

// The callback for a call from `window`, rendering for `purpose`.
boost::asio::awaitable<Result<std::unique_ptr<WindowTemplateCallback>>> template_callback(
    const shell::Window& window, plugins::RenderPurpose purpose);

// The variables of the environment chain for a render in `workspace_id` (the folder's
// environments outwards, the selected environment, the base environment), nearest first. A
// selected environment that is not stored is left out; `selected_missing`, when given, says so.
boost::asio::awaitable<Result<templates::VariableMap>> environment_variables(
    const shell::Window& window, const std::string& workspace_id,
    std::optional<std::string_view> folder_id, std::optional<std::string_view> environment_id,
    bool* selected_missing = nullptr);

}  // namespace quib::app_client

namespace quib::app_client::render {

// `values` rendered with the environments of `record` (its folders outwards, the selected
// environment, the base environment); names and text values are rendered, other values kept.
boost::asio::awaitable<Result<plugins::ValuesMap>> render_form_values(
    const shell::Window& window, const models::AnyModel& record,
    std::optional<std::string> environment_id, plugins::ValuesMap values,
    plugins::RenderPurpose purpose, templates::RenderErrorPolicy policy);

}  // namespace quib::app_client::render
