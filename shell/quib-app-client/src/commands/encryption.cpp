// The encryption commands: enable, reveal, set and disable a workspace's key, and turn template
// text into and out of one encrypted `secure` value. Each is one piece of blocking work (the
// database and the key store) on the outside threads: the key store may wait for a person (a
// locked keyring's password), which must hold no thread the database needs. The template
// commands act for the calling window's workspace, as the template functions do when that
// window renders.
#include "command_body.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/requests.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/plugins/native_template_functions.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdDecryptTemplateReq;
using commands::CmdDisableEncryptionReq;
using commands::CmdEnableEncryptionReq;
using commands::CmdRevealWorkspaceKeyReq;
using commands::CmdSecureTemplateReq;
using commands::CmdSetWorkspaceKeyReq;
namespace native = plugins::native_template_functions;

AppError crypto_failure(const crypto::Error& error) {
  return AppError::wrapped(AppErrorKind::CryptoError, error.message(), error.message());
}

template <class T>
Result<T> crypto_result(std::expected<T, crypto::Error> result) {
  if (!result) return std::unexpected(crypto_failure(result.error()));
  return std::move(*result);
}

Result<std::string> template_result(native::Text result) {
  if (!result) {
    return std::unexpected(AppError::wrapped(AppErrorKind::TemplateError, result.error().message(),
                                             result.error().message()));
  }
  return std::move(*result);
}

plugins::PluginContext window_context(const shell::Window& window) {
  return plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
}

Result<codec::Json> enable_encryption(const shell::Window& window, const CmdEnableEncryptionReq& request) {
  auto& manager = encryption_manager_state(window.app());
  auto enabled = crypto_result(manager.ensure_workspace_key(request.workspace_id));
  if (!enabled) return std::unexpected(enabled.error());
  // The key must also open: a key made under another master key fails here, not later.
  auto revealed = crypto_result(manager.reveal_workspace_key(request.workspace_id));
  if (!revealed) return std::unexpected(revealed.error());
  return codec::Json(nullptr);
}

Result<std::string> reveal_workspace_key(const shell::Window& window,
                                         const CmdRevealWorkspaceKeyReq& request) {
  return crypto_result(encryption_manager_state(window.app()).reveal_workspace_key(request.workspace_id));
}

Result<codec::Json> set_workspace_key(const shell::Window& window, const CmdSetWorkspaceKeyReq& request) {
  auto stored = crypto_result(
      encryption_manager_state(window.app()).set_human_key(request.workspace_id, request.key));
  if (!stored) return std::unexpected(stored.error());
  return codec::Json(nullptr);
}

Result<codec::Json> disable_encryption(const shell::Window& window,
                                       const CmdDisableEncryptionReq& request) {
  auto disabled = encryption_manager_state(window.app()).disable_encryption(request.workspace_id);
  if (!disabled) return std::unexpected(crypto_failure(disabled.error()));
  return codec::Json(nullptr);
}

Result<std::string> decrypt_template(const shell::Window& window, const CmdDecryptTemplateReq& request) {
  return template_result(native::decrypt_secure_template(encryption_manager_state(window.app()),
                                                         window_context(window), request.template_text));
}

Result<std::string> secure_template(const shell::Window& window, const CmdSecureTemplateReq& request) {
  return template_result(native::encrypt_secure_template(encryption_manager_state(window.app()),
                                                         window_context(window), request.template_text));
}

}  // namespace

void register_encryption_commands(Router& router) {
  router.add<CmdEnableEncryptionReq>("cmd_enable_encryption", outside<enable_encryption>);
  router.add<CmdRevealWorkspaceKeyReq>("cmd_reveal_workspace_key", outside<reveal_workspace_key>);
  router.add<CmdSetWorkspaceKeyReq>("cmd_set_workspace_key", outside<set_workspace_key>);
  router.add<CmdDisableEncryptionReq>("cmd_disable_encryption", outside<disable_encryption>);
  router.add<CmdDecryptTemplateReq>("cmd_decrypt_template", outside<decrypt_template>);
  router.add<CmdSecureTemplateReq>("cmd_secure_template", outside<secure_template>);
}

}  // namespace quib::app_client::app_commands
