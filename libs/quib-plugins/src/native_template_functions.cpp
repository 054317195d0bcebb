// The core's own template functions and the template rewrites around `secure`.
#include "quib/plugins/native_template_functions.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "quib/codec/utf8.hpp"
#include "quib/crypto/format.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/templates/parser.hpp"
#include "quib/templates/transform.hpp"
#include "quib/log/log.hpp"

namespace quib::plugins::native_template_functions {
namespace {

using templates::TemplateError;

// Defines the `secure` and `keychain` template functions, evaluates them, and rewrites templates
// between plain and sealed form. A sealed value is kEncryptedPrefix followed by the base64 of what
// the EncryptionManager returns for the context's workspace; encrypt_secure_arg writes that form
// and secure reads it. decrypt_secure_template puts plain text in place of `secure` tags.
// encrypt_secure_template runs that first, then wraps the whole result in a single `secure` call,
// whose argument SecureArgHook hands to encrypt_secure_arg. Failures travel as a TemplateError,
// except that a failed key store lookup is logged and gives empty text.
constexpr const char* kNoWorkspace = "workspace_id missing from plugin context";
// The maker's help page on encryption.
constexpr const char* kKeychainHelp =
    "For most cases, prefer the [`secure(…)`](https://quib.app/help/encryption) template function, "
    "which encrypts values using a key stored in keychain";

spdlog::logger& native_log() {
  static const auto logger = quib::log::logger("quib_plugins::native_template_functions");
  return *logger;
}

std::unexpected<TemplateError> render_error(std::string message) {
  return std::unexpected(TemplateError::render_error(std::move(message)));
}

// The argument as text; none when it is absent or not a JSON string.
std::optional<std::string> text_arg(const templates::FunctionArgs& args, const std::string& name) {
  auto found = args.find(name);
  // A number or other non-string value is not converted: the callers treat it just like a missing
  // argument.
  if (found == args.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

// The result holds the "text" alternative; the definitions below rely on this when they reach into
// it with std::get, which throws on another alternative.
FormInput text_input(std::string name, std::string label) {
  FormInputText input;
  input.base.name = std::move(name);
  input.base.label = std::move(label);
  return FormInput(Tagged<"text", FormInputText>{std::move(input)});
}

// Decrypted bytes as text; the error names the first byte that is not UTF-8.
Text utf8_text(std::string plain) {
  const std::size_t bad = codec::find_invalid_utf8(plain);
  if (bad == std::string_view::npos) return plain;
  return render_error("invalid utf-8 sequence from index " + std::to_string(bad));
}

// The bytes of an encrypted value's text (after the prefix), or why it is not one.
std::expected<std::string, std::string> sealed_bytes(std::string_view text) {
  // The text must already start with the prefix, as both callers check first: substr throws when
  // the text is shorter than the prefix.
  auto decoded = crypto::base64_decode(text.substr(kEncryptedPrefix.size()));
  if (!decoded) return std::unexpected("Encrypted value is not valid base64: " + decoded.error());
  return std::move(*decoded);
}

// Refuses every call: the token write-back never renders, it only asks for arguments.
class SecureArgHook final : public templates::TemplateCallback {
 public:
  // Keeps references only, so the manager and the context must outlive the hook.
  SecureArgHook(crypto::EncryptionManager& manager, const PluginContext& context)
      : manager_(manager), context_(context) {}
  templates::RenderResult<std::string> run(std::string fn_name, templates::FunctionArgs) override {
    co_return render_error("Template function " + fn_name + " cannot run while encrypting");
  }
  std::expected<std::string, TemplateError> transform_arg(std::string_view fn_name,
                                                          std::string_view arg_name,
                                                          std::string_view arg_value) override {
    // Arguments of other functions pass through unchanged; for `secure`, encrypt_secure_arg in
    // turn picks the one argument to seal.
    if (fn_name != "secure") return std::string(arg_value);
    return encrypt_secure_arg(manager_, context_, arg_name, arg_value);
  }

 private:
  crypto::EncryptionManager& manager_;
  const PluginContext& context_;
};

}  // namespace

// The argument's name must stay "value", the key that both secure and encrypt_secure_arg look for.
// The flags are set through a reference into the variant, so before it is moved into the
// arguments.
TemplateFunction secure_function() {
  FormInput value = text_input("value", "Value");
  auto& text = std::get<Tagged<"text", FormInputText>>(value).value;
  text.password = true;
  text.multi_line = true;
  TemplateFunction function;
  function.name = "secure";
  function.description = "Securely store encrypted text";
  function.preview_type = PreviewType::None;
  function.args.emplace_back(Tagged<"form_input", FormInput>{std::move(value)});
  return function;
}

// The names "service" and "account" are the keys keychain reads, and preview_args repeats them, so
// a rename has to touch all three places. The banner only shows help text and supplies no
// argument.
TemplateFunction keychain_function() {
  FormInputBanner banner;
  banner.inputs = std::vector<FormInput>{
      FormInput(Tagged<"markdown", FormInputMarkdown>{FormInputMarkdown{kKeychainHelp, std::nullopt}})};
  FormInput service = text_input("service", "Target");
  std::get<Tagged<"text", FormInputText>>(service).value.base.description = "App or URL for the password";
  FormInput account = text_input("account", "Username");
  std::get<Tagged<"text", FormInputText>>(account).value.base.description = "Username or email address";
  TemplateFunction function;
  function.name = "keychain";
  function.description = "Access a secret via Windows Credential Manager";
  function.aliases = std::vector<std::string>{"keyring"};
  function.preview_type = PreviewType::Live;
  function.preview_args = std::vector<std::string>{"service", "account"};
  function.args.emplace_back(Tagged<"form_input", FormInput>{FormInput(Tagged<"banner", FormInputBanner>{std::move(banner)})});
  function.args.emplace_back(Tagged<"form_input", FormInput>{std::move(service)});
  function.args.emplace_back(Tagged<"form_input", FormInput>{std::move(account)});
  return function;
}

Text secure(crypto::EncryptionManager& manager, const templates::FunctionArgs& args,
            const PluginContext& context) {
  // Checked before the value, so a missing workspace is an error even when there is nothing to
  // decrypt.
  if (!context.workspace_id) return render_error(kNoWorkspace);
  const auto value = text_arg(args, "value");
  // An absent, non-string or empty value renders as empty text and never reaches the decryption.
  if (!value || value->empty()) return std::string();
  if (!value->starts_with(kEncryptedPrefix)) return render_error("Could not decrypt non-encrypted value");
  auto sealed = sealed_bytes(*value);
  if (!sealed) return render_error(std::move(sealed.error()));
  auto plain = manager.decrypt(*context.workspace_id, *sealed);
  if (!plain) return render_error(plain.error().message());
  return utf8_text(std::move(*plain));
}

Text keychain(keystore::KeyStore& store, const templates::FunctionArgs& args,
              const keystore::EntryName& hidden) {
  // A missing argument becomes an empty name and the lookup still goes ahead; the store's answer
  // then decides what is logged.
  const keystore::EntryName entry{text_arg(args, "service").value_or(""),
                                  text_arg(args, "account").value_or("")};
  native_log().debug("Getting password for service {} and user {}", entry.service, entry.account);
  // Compared before the store is asked, so a match returns without reading the entry. The template
  // gets the same empty text as for a missing password; only the log tells the two apart.
  if (entry == hidden) {
    native_log().warn("The key store entry of the encryption master key is not readable from templates");
    return std::string();
  }
  auto secret = store.get(entry);
  if (secret) return std::move(*secret);
  // The error kind decides only the log level and wording. Each case ends in the empty text below,
  // so a failed lookup does not fail the render.
  switch (secret.error().kind) {
    case keystore::ErrorKind::BadEntry:
      native_log().debug("Failed to initialize keyring entry for '{}' and '{}' {}", entry.service,
                         entry.account, secret.error().message);
      break;
    case keystore::ErrorKind::NoEntry:
      native_log().info("No password found for '{}' and '{}'", entry.service, entry.account);
      break;
    case keystore::ErrorKind::Exists:
    case keystore::ErrorKind::Unavailable:
      native_log().warn("Failed to read the password for '{}' and '{}': {}", entry.service,
                        entry.account, secret.error().message);
      break;
  }
  return std::string();
}

Text encrypt_secure_arg(crypto::EncryptionManager& manager, const PluginContext& context,
                        std::string_view arg_name, std::string_view text) {
  // Tested before the workspace, so other arguments pass through even when the context has none.
  if (arg_name != "value") return std::string(text);
  if (!context.workspace_id) return render_error(kNoWorkspace);
  // Empty text is stored as it is, without a prefix; secure turns it back into empty text.
  if (text.empty()) return std::string();
  if (text.starts_with(kEncryptedPrefix)) {
    // Kept only when it really is a value of this workspace; text that merely starts like one
    // is a secret like any other and must not be stored in the clear.
    if (auto sealed = sealed_bytes(text)) {
      auto plain = manager.decrypt(*context.workspace_id, *sealed);
      if (plain) return std::string(text);
      const auto kind = plain.error().kind();
      // These two kinds mean the bytes are not a value of this workspace, so the text goes on to
      // be encrypted as plain text. Any other kind leaves that question open and is returned,
      // since encrypting a value that was already sealed would wrap it twice.
      if (kind != crypto::ErrorKind::DecryptionError && kind != crypto::ErrorKind::InvalidEncryptedData) {
        return render_error(plain.error().message());
      }
    }
  }
  // Also reached by text that has the prefix but is not valid base64; the whole text, prefix
  // included, is then encrypted.
  auto sealed = manager.encrypt(*context.workspace_id, text);
  if (!sealed) return render_error(sealed.error().message());
  return std::string(kEncryptedPrefix) + crypto::base64_encode(*sealed);
}

Text decrypt_secure_template(crypto::EncryptionManager& manager, const PluginContext& context,
                             std::string_view text) {
  auto tokens = templates::parse_template(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  for (templates::Token& token : tokens->tokens) {
    auto* tag = std::get_if<templates::TokenTag>(&token);
    auto* call = tag ? std::get_if<templates::ValFn>(&tag->val) : nullptr;
    // Raw text, the end token and tags with other calls stay as parsed.
    if (!call || call->name != "secure") continue;
    templates::FunctionArgs args;
    for (const templates::FnArg& arg : call->args) {
      // Only string literals are handed on, so secure sees an argument of another form as absent.
      // If a name is repeated, the last literal counts.
      if (const auto* literal = std::get_if<templates::ValStr>(&arg.value)) {
        args.insert_or_assign(arg.name, codec::Json(literal->text));
      }
    }
    auto plain = secure(manager, args, context);
    // One tag that fails ends the whole rewrite with its error; no partly decrypted template is
    // returned.
    if (!plain) return plain;
    // Overwrites the token that `tag` and `call` point into, so neither may be used after this.
    token = templates::TokenRaw{std::move(*plain)};
  }
  return tokens->to_string();
}

Text encrypt_secure_template(crypto::EncryptionManager& manager, const PluginContext& context,
                             std::string_view text) {
  // Opens existing `secure` tags first, so the result is sealed once and not in layers: "a", a tag
  // holding "x" and "b" become "axb", then a single tag around all of it.
  auto plain = decrypt_secure_template(manager, context, text);
  if (!plain) return plain;
  // The call is built with the plain text as its literal; the transform below replaces it with the
  // sealed form before anything is written out as text.
  templates::ValFn call{"secure", {templates::FnArg{"value", templates::ValStr{std::move(*plain)}}}};
  templates::Tokens tokens{{templates::TokenTag{std::move(call)}, templates::TokenEof{}}};
  SecureArgHook hook(manager, context);
  auto written = templates::transform_tokens(std::move(tokens), hook);
  if (!written) return std::unexpected(std::move(written.error()));
  return written->to_string();
}

}  // namespace quib::plugins::native_template_functions
