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

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/app_client/graphql_format.hpp"
#include "quib/app_client/plugins_addon.hpp"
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
#include "../window_template_callback.hpp"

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

Future cmd_render_template(shell::Window window, CmdRenderTemplateReq request) {
  const auto call = this_call();
  bool missing = false;
  auto vars = co_await environment_variables(window, request.workspace_id, std::nullopt,
                                 view(request.environment_id), &missing);
  if (!vars) co_return std::unexpected(vars.error().message());
  if (missing && call) {
    call->warn("environment " + *request.environment_id + " not found: rendered without it, with the base "
               "environment only");
  }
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
  // A `secure` value is sealed with its workspace's key: the database and the key store, which
  // may wait for a person (a locked keyring's password), on no thread of the workers' or the
  // database's.
  auto transforming =
      on_outside(window, [&] { return templates::transform_tokens(std::move(request.tokens), **callback); });
  auto tokens = co_await std::move(transforming);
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

