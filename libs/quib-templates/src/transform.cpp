/*
 * Passes the string arguments of calls in a token list through a callback and puts its texts in
 * their place. transform_tokens hands the value of each tag to transform_val, which recurses into
 * nested calls. The first error from the callback ends the walk and is returned instead of the
 * tokens.
 */
#include "quib/templates/transform.hpp"

namespace quib::templates {

std::expected<Val, TemplateError> transform_val(Val value, TemplateCallback& callback) {
  auto* fn = std::get_if<ValFn>(&value);
  // The callback sees only call arguments, so a bare ${[ 'x' ]} comes back unchanged.
  if (!fn) return value;
  for (FnArg& arg : fn->args) {
    if (auto* str = std::get_if<ValStr>(&arg.value)) {
      auto text = callback.transform_arg(fn->name, arg.name, str->text);
      if (!text) return std::unexpected(std::move(text.error()));
      str->text = std::move(*text);
    } else if (std::holds_alternative<ValFn>(arg.value)) {
      auto nested = transform_val(std::move(arg.value), callback);
      if (!nested) return nested;
      // The argument was moved from for the recursive call, so the result must be stored back.
      arg.value = std::move(*nested);
    }
  }
  return value;
}

std::expected<Tokens, TemplateError> transform_tokens(Tokens tokens, TemplateCallback& callback) {
  for (Token& token : tokens.tokens) {
    auto* tag = std::get_if<TokenTag>(&token);
    if (!tag) continue;
    auto value = transform_val(std::move(tag->val), callback);
    if (!value) return std::unexpected(std::move(value.error()));
    tag->val = std::move(*value);
  }
  return tokens;
}

}  // namespace quib::templates
