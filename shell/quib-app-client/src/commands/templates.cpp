// The template and formatting commands: render a template text for a workspace, write a token
// list back as text, format JSON and GraphQL text, create the example workspace; and the form
// values rendering the plugin commands use. Renders run on the command's own task; only the
// environment lookup goes to the blocking pool, and no connection is held while a render runs.
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "command_body.hpp"
#include "quib/app_client/graphql_format.hpp"
#include "quib/app_client/plugins_ext.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/error.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/example_workspace.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/variables.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/native_template_functions.hpp"
#include "quib/templates/format_json.hpp"
#include "quib/templates/transform.hpp"
#include "template_callback.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdCreateExampleWorkspaceReq;
using commands::CmdFormatGraphqlReq;
using commands::CmdFormatJsonReq;
using commands::CmdRenderTemplateReq;
using commands::CmdTemplateTokensToStringReq;
using plugins::RenderPurpose;
using templates::TemplateError;

AppError template_failure(const TemplateError& error) {
  return AppError::wrapped(AppErrorKind::TemplateError, error.message(), error.message());
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The environment chain, nearest first, as one variable map.
boost::asio::awaitable<Result<templates::VariableMap>> variables(
    const shell::Window& window, const std::string& workspace_id,
    std::optional<std::string_view> folder_id, std::optional<std::string_view> environment_id) {
  co_return co_await on_pool(window, [&]() -> Result<templates::VariableMap> {
    auto chain = read_db(window.app(), [&](models::ClientDbReader& db) {
      return resolve_environments(db, workspace_id, folder_id, environment_id);
    });
    if (!chain) return std::unexpected(std::move(chain.error()));
    return models::make_vars_hashmap(std::move(*chain));
  });
}

Future cmd_render_template(shell::Window window, CmdRenderTemplateReq request) {
  auto vars = co_await variables(window, request.workspace_id, std::nullopt,
                                 view(request.environment_id));
  if (!vars) co_return std::unexpected(vars.error().message());
  auto callback =
      co_await template_callback(window, request.purpose.value_or(RenderPurpose::Preview));
  if (!callback) co_return std::unexpected(callback.error().message());
  const auto policy = request.ignore_error.value_or(false) ? templates::RenderErrorPolicy::empty
                                                           : templates::RenderErrorPolicy::fail;
  auto rendered = co_await templates::render_template(std::move(request.template_text), *vars,
                                                      **callback, policy);
  if (!rendered) co_return std::unexpected(template_failure(rendered.error()).message());
  co_return codec::to_json_text(*rendered);
}

Future cmd_template_tokens_to_string(shell::Window window, CmdTemplateTokensToStringReq request) {
  auto callback = co_await template_callback(window, RenderPurpose::Preview);
  if (!callback) co_return std::unexpected(callback.error().message());
  auto tokens = templates::transform_tokens(std::move(request.tokens), **callback);
  if (!tokens) co_return std::unexpected(template_failure(tokens.error()).message());
  co_return codec::to_json_text(tokens->to_string());
}

Future cmd_format_json(shell::Window, CmdFormatJsonReq request) {
  co_return codec::to_json_text(templates::format_json(request.text, "  "));
}

Future cmd_format_graphql(shell::Window, CmdFormatGraphqlReq request) {
  // Text that does not parse is handed back as typed.
  co_return codec::to_json_text(format_graphql(request.text).value_or(request.text));
}

auto create_example_workspace(const shell::Window& w, const CmdCreateExampleWorkspaceReq&) {
  return lift(models::seed_example_workspace(query_manager_state(w.app()), window_source(w)));
}

}  // namespace

templates::RenderResult<std::string> WindowTemplateCallback::run(std::string fn_name,
                                                                 templates::FunctionArgs args) {
  if (fn_name == "Response") fn_name = "response";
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

// The functions the core answers itself, on the blocking pool (the database, the key store);
// none for every other name. Their text is final: the renderer never renders a function's text
// again.
boost::asio::awaitable<std::optional<std::expected<std::string, TemplateError>>>
WindowTemplateCallback::run_native(std::string fn_name, templates::FunctionArgs args) {
  namespace native = plugins::native_template_functions;
  if (fn_name != "secure" && fn_name != "keychain" && fn_name != "keyring") co_return std::nullopt;
  shell::App app = app_;
  plugins::PluginContext context = context_;
  co_return co_await shell::run_blocking(app.runtime(), [&]() -> native::Text {
    auto& manager = encryption_manager_state(app);
    if (fn_name == "secure") return native::secure(manager, args, context);
    return native::keychain(key_store_state(app), args, manager.master_key_entry());
  });
}

std::expected<std::string, TemplateError> WindowTemplateCallback::transform_arg(
    std::string_view fn_name, std::string_view arg_name, std::string_view arg_value) {
  if (fn_name != "secure") return std::string(arg_value);
  return plugins::native_template_functions::encrypt_secure_arg(encryption_manager_state(app_), context_,
                                                                arg_name, arg_value);
}

boost::asio::awaitable<Result<std::unique_ptr<WindowTemplateCallback>>> template_callback(
    const shell::Window& window, plugins::RenderPurpose purpose) {
  co_return std::make_unique<WindowTemplateCallback>(
      window.app(), plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window)),
      purpose);
}

void register_template_commands(Router& router) {
  router.add<CmdFormatJsonReq>("cmd_format_json", cmd_format_json);
  router.add<CmdFormatGraphqlReq>("cmd_format_graphql", cmd_format_graphql);
  router.add<CmdRenderTemplateReq>("cmd_render_template", cmd_render_template);
  router.add<CmdTemplateTokensToStringReq>("cmd_template_tokens_to_string",
                                           cmd_template_tokens_to_string);
  router.add<CmdCreateExampleWorkspaceReq>("cmd_create_example_workspace",
                                           blocking<create_example_workspace>);
}

}  // namespace quib::app_client::app_commands

namespace quib::app_client::plugins_ext {

std::expected<std::string, std::string> render_template_blocking(const shell::Window& window, std::string text,
                                                                 std::vector<models::Environment> chain) {
  shell::App app = window.app();
  auto render = [](shell::App owner, plugins::PluginContext context, std::string source,
                   templates::VariableMap vars) -> boost::asio::awaitable<std::expected<std::string, templates::TemplateError>> {
    app_commands::WindowTemplateCallback callback(std::move(owner), std::move(context), plugins::RenderPurpose::Send);
    auto rendering = templates::render_template(std::move(source), vars, callback, templates::RenderErrorPolicy::fail);
    auto rendered = co_await std::move(rendering);
    co_return rendered;
  };
  auto context = plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
  auto vars = models::make_vars_hashmap(std::move(chain));
  auto future = boost::asio::co_spawn(app.runtime().executor(),
                                      render(app, std::move(context), std::move(text), std::move(vars)),
                                      boost::asio::use_future);
  auto rendered = future.get();
  if (rendered) return std::move(*rendered);
  const templates::TemplateError& error = rendered.error();
  std::string debug;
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
          return Scope{model.id, std::nullopt};
        } else if constexpr (std::is_same_v<M, models::Folder> ||
                             std::is_same_v<M, models::HttpRequest> ||
                             std::is_same_v<M, models::GrpcRequest> ||
                             std::is_same_v<M, models::WebsocketRequest>) {
          return Scope{model.workspace_id, model.folder_id};
        } else {
          return std::nullopt;
        }
      },
      record);
}

}  // namespace

boost::asio::awaitable<app_commands::Result<plugins::ValuesMap>> render_form_values(
    const shell::Window& window, const models::AnyModel& record,
    std::optional<std::string> environment_id, plugins::ValuesMap values,
    plugins::RenderPurpose purpose, templates::RenderErrorPolicy policy) {
  auto scope = environment_scope(record);
  if (!scope) {
    co_return std::unexpected(AppError(commands::Error::generic(
        fmt::format("Cannot resolve environments for a {}", models::model_tag(record)))));
  }
  auto vars = co_await app_commands::variables(window, scope->workspace_id,
                                          app_commands::view(scope->folder_id),
                                          app_commands::view(environment_id));
  if (!vars) co_return std::unexpected(vars.error());
  auto callback = co_await app_commands::template_callback(window, purpose);
  if (!callback) co_return std::unexpected(callback.error());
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
