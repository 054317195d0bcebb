// Lets the renderer's host rewrite the string arguments of calls before tokens are written back
// (the host encrypts the value of "secure" calls, say). Only call arguments are offered, depth
// first in text order; what to change is the host's business.
#pragma once

#include <expected>

#include "quib/templates/error.hpp"
#include "quib/templates/renderer.hpp"
#include "quib/templates/tokens.hpp"

namespace quib::templates {

// The same tokens with every string argument replaced by what `transform_arg` gives; the first
// error of the host ends the transform.
[[nodiscard]] std::expected<Tokens, TemplateError> transform_tokens(
    Tokens tokens, TemplateCallback& callback);
[[nodiscard]] std::expected<Val, TemplateError> transform_val(Val value, TemplateCallback& callback);

}  // namespace quib::templates
