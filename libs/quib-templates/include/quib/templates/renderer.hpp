// Template text to final text. Tags are replaced by their values: literals, variables of the
// variable map, and function calls answered by a TemplateCallback. Text a string or a variable
// brings in is itself rendered, up to a depth of 50; a function's text is final. Rendering is strictly sequential in document order, so
// functions with side effects run once each, in order; it suspends only inside a function call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quib/codec/json.hpp"
#include "quib/templates/error.hpp"

namespace quib::templates {

using Json = codec::Json;
// Variable name to template text; the nearest environment's value already chosen.
using VariableMap = std::unordered_map<std::string, std::string>;
// Argument name to its value: always null, a boolean or a string.
using FunctionArgs = std::map<std::string, Json>;

template <class T>
using RenderResult = boost::asio::awaitable<std::expected<T, TemplateError>>;

// How a failing tag is treated: `fail` ends the render, `empty` logs a warning (logger
// "quib_templates::renderer") and renders the tag as the empty text.
enum class RenderErrorPolicy : std::uint8_t { fail, empty };

// The host of template functions. Borrowed for a whole render.
class TemplateCallback {
 public:
  virtual ~TemplateCallback() = default;
  // The text of a call of `fn_name`, used as it is (never rendered again).
  virtual RenderResult<std::string> run(std::string fn_name, FunctionArgs args) = 0;
  // The text to use instead of a string argument when tokens are written back.
  [[nodiscard]] virtual std::expected<std::string, TemplateError> transform_arg(
      std::string_view fn_name, std::string_view arg_name, std::string_view arg_value) = 0;
};

// Depth at and below which rendering goes on; deeper steps fail with RenderStackExceededError.
inline constexpr unsigned kMaxRenderDepth = 50;

// A top-level parse failure fails under either policy.
RenderResult<std::string> render_template(std::string text, const VariableMap& vars,
                                          TemplateCallback& callback,
                                          RenderErrorPolicy policy);

// The same shape with every string and every object key rendered (each from depth 1); numbers,
// booleans and null unchanged. The first failure ends the walk.
RenderResult<Json> render_json_value(Json value, const VariableMap& vars,
                                     TemplateCallback& callback, RenderErrorPolicy policy);

}  // namespace quib::templates
