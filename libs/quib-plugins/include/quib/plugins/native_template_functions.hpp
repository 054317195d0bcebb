// The template functions the core answers itself, never a plugin: `secure` (a value encrypted
// with the workspace's key, shown as its plain text) and `keychain`, also called `keyring` (a
// password from the key store). Also their definitions for the function list, and the rewrites
// of template text that turn `secure` values into plain text and back.
//
// Every operation blocks (database, key store): callers on the async runtime run them on the
// blocking pool. Errors are RenderErrors, shown as "Render Error: {}".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quib/plugins/context.hpp"
#include "quib/plugins/events_template.hpp"
#include "quib/templates/error.hpp"
#include "quib/templates/renderer.hpp"

namespace quib::crypto {
class EncryptionManager;
}
namespace quib::keystore {
class KeyStore;
struct EntryName;
}

namespace quib::plugins::native_template_functions {

using Text = std::expected<std::string, templates::TemplateError>;

// The prefix of an encrypted value in template text, before its base64.
inline constexpr std::string_view kEncryptedPrefix = "QENC_";

TemplateFunction secure_function();
TemplateFunction keychain_function();

// The plain text of the encrypted `value`, decrypted with the key of the context's workspace;
// empty for a missing, non-text or empty value. The caller takes the text as it is: it is never
// rendered again, so tags inside a secret stay literal.
[[nodiscard]] Text secure(crypto::EncryptionManager& manager, const templates::FunctionArgs& args,
                          const PluginContext& context);

// The secret of the entry named by `service` and `account`; empty (and logged, without the
// secret) when there is none, when the name is unusable or the store fails, and for `hidden`,
// the master key's entry, which no template may read.
[[nodiscard]] Text keychain(keystore::KeyStore& store, const templates::FunctionArgs& args,
                            const keystore::EntryName& hidden);

// The text to store for argument `arg_name` of a `secure` call: the `value` argument encrypted
// for the context's workspace, "QENC_" and base64. A value already encrypted for it is kept; one
// that only looks encrypted (its rest does not decrypt with the workspace's key) is encrypted.
[[nodiscard]] Text encrypt_secure_arg(crypto::EncryptionManager& manager, const PluginContext& context,
                                      std::string_view arg_name, std::string_view text);

// The template with each tag that is a `secure` call replaced by its plain text.
[[nodiscard]] Text decrypt_secure_template(crypto::EncryptionManager& manager,
                                           const PluginContext& context, std::string_view text);

// The whole template (its `secure` values decrypted first) as one `secure` call whose value is
// encrypted: "${[ secure(value='QENC_...') ]}".
[[nodiscard]] Text encrypt_secure_template(crypto::EncryptionManager& manager,
                                           const PluginContext& context, std::string_view text);

}  // namespace quib::plugins::native_template_functions
