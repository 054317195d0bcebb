// The template callback of a call from a window: plugin template functions through the plugin
// manager, the core's own (secure, keychain, keyring) answered natively; and the renders the
// plugin glue and the form values need.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "window_template_callback.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/variables.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/native_template_functions.hpp"

namespace quib::app_client {

using templates::TemplateError;

// The environment chain, nearest first, as one variable map.
boost::asio::awaitable<Result<templates::VariableMap>> environment_variables(
    const shell::Window& window, const std::string& workspace_id,
    std::optional<std::string_view> folder_id, std::optional<std::string_view> environment_id,
    bool* selected_missing) {
  // The work uses the parameters by reference. That holds because this coroutine's frame stays
  // until the awaited work is over, but the window, the workspace id and the text behind the views
  // belong to the caller and must live as long.
  co_return co_await on_pool(window, [&]() -> Result<templates::VariableMap> {
    auto chain = read_db(window.app(), [&](models::ClientDbReader& db) {
      return resolve_environments(db, workspace_id, folder_id, environment_id);
    });
    if (!chain) return std::unexpected(std::move(chain.error()));
    // Written only when the chain resolved and an environment was selected. In the other cases the
    // caller's flag keeps the value it had, so it should be set before the call.
    if (selected_missing != nullptr && environment_id) {
      *selected_missing = std::ranges::none_of(*chain, [&](const auto& found) { return found.id == *environment_id; });
    }
    return models::make_vars_hashmap(std::move(*chain));
  });
}

// Native functions are tried first, and whatever they answer, an error included, ends the call.
// For the other names the arguments are converted to plugin values and the plugin manager is
// awaited. Failures of the conversion, the manager and the plugin all come back as render errors,
// so the renderer sees one kind.
templates::RenderResult<std::string> WindowTemplateCallback::run(std::string fn_name,
                                                                 templates::FunctionArgs args) {
  if (fn_name == "Response") fn_name = "response";
  // `args` is copied into the native call, so it is still whole for the plugin path below when the
  // answer is none.
  auto native = co_await run_native(fn_name, args);
  if (native) co_return std::move(*native);
  plugins::ValuesMap values;
  for (auto& [name, value] : args) {
    auto converted = plugins::json_primitive_from_value(value);
    if (!converted) co_return std::unexpected(TemplateError::render_error(std::move(converted.error())));
    values.emplace(name, std::move(*converted));
  }
  auto waiting = plugins_ext::plugin_manager(app_);
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(TemplateError::render_error(manager.error().message()));
  auto calling = manager->call_template_function(context_, fn_name, std::move(values), purpose_);
  auto value = co_await std::move(calling);
  if (!value) co_return std::unexpected(TemplateError::render_error(std::move(value.error())));
  co_return std::move(*value);
}

// The functions the core answers itself, on the outside threads: the key store may wait for a
// person (a locked keyring's password), which must hold no thread the database needs. None for
// every other name. Their text is final: the renderer never renders a function's text again.
boost::asio::awaitable<std::optional<std::expected<std::string, TemplateError>>>
WindowTemplateCallback::run_native(std::string fn_name, templates::FunctionArgs args) {
  namespace native = plugins::native_template_functions;
  // None means "not a native function" and sends the caller on to the plugins. A native function
  // that fails returns an optional that holds the error, so its failure is not retried as a plugin
  // call.
  if (fn_name != "secure" && fn_name != "keychain" && fn_name != "keyring") co_return std::nullopt;
  // Copies held by this coroutine's frame; the work below refers to them, not to the callback's
  // members.
  shell::App app = app_;
  plugins::PluginContext context = context_;
  co_return co_await shell::run_outside(app.runtime(), [&]() -> native::Text {
    auto& manager = encryption_manager_state(app);
    if (fn_name == "secure") return native::secure(manager, args, context);
    // Reached by both "keychain" and "keyring", which are two names for the same lookup.
    return native::keychain(key_store_state(app), args, manager.master_key_entry());
  });
}

// The text of an argument as it is to be written back: encrypted for "secure", unchanged for every
// other function.
std::expected<std::string, TemplateError> WindowTemplateCallback::transform_arg(
    std::string_view fn_name, std::string_view arg_name, std::string_view arg_value) {
  if (fn_name != "secure") return std::string(arg_value);
  return plugins::native_template_functions::encrypt_secure_arg(encryption_manager_state(app_), context_,
                                                                arg_name, arg_value);
}

// An awaitable starts when it is awaited, so `window` is read then and not at the call; it must
// live until the callback has been made.
boost::asio::awaitable<Result<std::unique_ptr<WindowTemplateCallback>>> template_callback(
    const shell::Window& window, plugins::RenderPurpose purpose) {
  co_return std::make_unique<WindowTemplateCallback>(
      window.app(), plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window)),
      purpose);
}

}  // namespace quib::app_client

namespace quib::app_client::plugins_ext {

// Renders on the runtime's executor and holds the calling thread until the result is there. A
// caller on one of that executor's threads would take a thread from the very render it waits for,
// so call it from elsewhere.
std::expected<std::string, std::string> render_template_blocking(const shell::Window& window, std::string text,
                                                                 std::vector<models::Environment> chain) {
  shell::App app = window.app();
  // The lambda captures nothing: a coroutine's captures live in the lambda object, not in its
  // frame. Handed over by value, the application, context, text and variables stay in the frame
  // until the render ends, together with the callback that the renderer refers to.
  auto render = [](shell::App owner, plugins::PluginContext context, std::string source,
                   templates::VariableMap vars) -> boost::asio::awaitable<std::expected<std::string, templates::TemplateError>> {
    WindowTemplateCallback callback(std::move(owner), std::move(context), plugins::RenderPurpose::Send);
    auto rendering = templates::render_template(std::move(source), vars, callback, templates::RenderErrorPolicy::fail);
    auto rendered = co_await std::move(rendering);
    co_return rendered;
  };
  auto context = plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
  auto vars = models::make_vars_hashmap(std::move(chain));
  auto future = boost::asio::co_spawn(app.runtime().executor(),
                                      render(app, std::move(context), std::move(text), std::move(vars)),
                                      boost::asio::use_future);
  // An exception that leaves the coroutine is thrown again here, on the calling thread; only
  // template errors arrive as a value.
  auto rendered = future.get();
  if (rendered) return std::move(*rendered);
  const templates::TemplateError& error = rendered.error();
  std::string debug;
  // Spells the error as its kind with the payload in brackets, except for the exceeded render
  // stack, which is printed without one.
  switch (error.kind()) {
    case templates::TemplateErrorKind::RenderError: debug = "RenderError(" + codec::to_debug(error.payload()) + ")"; break;
    case templates::TemplateErrorKind::VariableNotFound:
      debug = "VariableNotFound(" + codec::to_debug(error.payload()) + ")";
      break;
    case templates::TemplateErrorKind::RenderStackExceededError: debug = "RenderStackExceededError"; break;
  }
  return std::unexpected("Failed to render template: " + debug);
}

}  // namespace quib::app_client::plugins_ext

namespace quib::app_client::render {
namespace {

struct Scope {
  std::string workspace_id;
  std::optional<std::string> folder_id;
};

// Where the environment lookup of a form's record starts; none for kinds without environments.
std::optional<Scope> environment_scope(const models::AnyModel& record) {
  return std::visit(
      [](const auto& model) -> std::optional<Scope> {
        using M = std::decay_t<decltype(model)>;
        if constexpr (std::is_same_v<M, models::Workspace>) {
          // A workspace is its own scope: its id is the workspace id, and no folder lies above it.
          return Scope{model.id, std::nullopt};
        } else if constexpr (std::is_same_v<M, models::Folder> ||
                             std::is_same_v<M, models::HttpRequest> ||
                             std::is_same_v<M, models::GrpcRequest> ||
                             std::is_same_v<M, models::WebsocketRequest>) {
          // For a folder this is the folder that contains it, not the folder itself, so the lookup
          // starts at its parent.
          return Scope{model.workspace_id, model.folder_id};
        } else {
          return std::nullopt;
        }
      },
      record);
}

}  // namespace

boost::asio::awaitable<Result<plugins::ValuesMap>> render_form_values(
    const shell::Window& window, const models::AnyModel& record,
    std::optional<std::string> environment_id, plugins::ValuesMap values,
    plugins::RenderPurpose purpose, templates::RenderErrorPolicy policy) {
  // Settled before any database work, so a record of a kind without environments fails at once
  // with an error that names the kind.
  auto scope = environment_scope(record);
  if (!scope) {
    co_return std::unexpected(AppError(commands::Error::generic(
        fmt::format("Cannot resolve environments for a {}", models::model_tag(record)))));
  }
  // The views point into `scope` and `environment_id`, which this coroutine's frame keeps through
  // the wait. No flag is passed, so a selected environment that is not stored goes unreported
  // here.
  auto vars = co_await environment_variables(window, scope->workspace_id,
                                          view(scope->folder_id),
                                          view(environment_id));
  if (!vars) co_return std::unexpected(vars.error());
  auto callback = co_await template_callback(window, purpose);
  if (!callback) co_return std::unexpected(callback.error());
  // The values make a round trip through JSON: the whole map is rendered as one JSON value and
  // then read back as a map. Rendering can change names as well as texts, so the reading back has
  // its own error.
  auto rendered =
      co_await templates::render_json_value(codec::to_json_value(values), *vars, **callback, policy);
  if (!rendered) {
    co_return std::unexpected(AppError(commands::Error::wrapped(
        commands::ErrorKind::TemplateError, rendered.error().message(), rendered.error().message())));
  }
  auto read = codec::from_json_value<plugins::ValuesMap>(std::move(*rendered));
  if (!read) co_return std::unexpected(AppError(commands::Error::json(read.error())));
  co_return std::move(*read);
}

}  // namespace quib::app_client::render
