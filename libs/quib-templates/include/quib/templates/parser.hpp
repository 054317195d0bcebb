// Template text to tokens. Text is read character by character (Unicode scalar values); a tag
// that does not parse stays literal text, so the only failures are base64 strings that do not
// decode and calls nested deeper than the parser follows.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/templates/error.hpp"
#include "quib/templates/tokens.hpp"

namespace quib::templates {

// Calls nested in arguments deeper than this fail the parse: each level is a step of the
// recursive descent, and text can nest without bound. Rendering stops far earlier (depth 50).
inline constexpr std::size_t kMaxCallNesting = 100;

// One parse of one text; make it and call parse() once.
class Parser {
 public:
  explicit Parser(std::string_view text);

  [[nodiscard]] std::expected<Tokens, TemplateError> parse();

  // One value at the current position; nothing (position unchanged) when none starts there.
  [[nodiscard]] std::expected<std::optional<Val>, TemplateError> parse_value();
  // An identifier at the current position; nothing (position unchanged) when none starts there.
  std::optional<std::string> parse_ident();
  // Consumes `literal` (ASCII) when the next characters are exactly it.
  bool match_str(std::string_view literal);
  // Flushes the pending raw text as a Raw token, then appends `token`.
  void push_token(Token token);

 private:
  [[nodiscard]] std::expected<std::optional<std::vector<FnArg>>, TemplateError> parse_fn_args();
  [[nodiscard]] std::expected<std::optional<Val>, TemplateError> parse_string();
  std::optional<std::string> parse_fn_name();
  void skip_whitespace();
  bool at_end() const { return pos_ >= chars_.size(); }

  std::vector<Token> tokens_;
  // Bytes that are not UTF-8 are kept as U+DC80..U+DCFF and written back as the same byte.
  std::u32string chars_;
  std::string curr_text_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
};

// Parser(text).parse().
[[nodiscard]] std::expected<Tokens, TemplateError> parse_template(std::string_view text);

}  // namespace quib::templates
