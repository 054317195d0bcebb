// Recursive descent over the characters of one text. Malformed tags fall back to raw text, so
// every rule that fails puts the position back where it started.
#include "quib/templates/parser.hpp"

#include <cstdio>
#include <cstdlib>

#include "quib/codec/base64.hpp"
#include "unicode.hpp"

namespace quib::templates {
namespace {

bool is_fn_name_char(char32_t c) { return c == '.' || c == '_' || unicode::is_alphanumeric(c); }

// Digits may start a name too, so a bare 1 as a value is the variable "1"; the language has no
// numbers.
bool is_ident_start(char32_t c) { return c == '_' || unicode::is_alphanumeric(c); }

// The "-" is allowed here but not in function names, so "a-b" is a variable while "a-b(" opens no
// call.
bool is_ident_char(char32_t c) {
  return c == '_' || c == '-' || c == '.' || unicode::is_alphanumeric(c);
}

[[noreturn]] void parser_stuck() {
  std::fputs("Parser stuck!\n", stderr);
  std::abort();
}

// decode_at reports a byte that is not valid UTF-8 as 0xDC80 to 0xDCFF, low surrogates that valid
// UTF-8 never encodes.
bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto d = unicode::decode_at(bytes, pos);
    if (d.cp >= 0xDC80 && d.cp <= 0xDCFF) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

Parser::Parser(std::string_view text) : chars_(unicode::decode(text)) {}

// Moves past the literal only when all of it matches, so a failed try needs no rewind. The
// position never exceeds the size, which keeps the subtraction from wrapping.
bool Parser::match_str(std::string_view literal) {
  if (chars_.size() - pos_ < literal.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (chars_[pos_ + i] != static_cast<unsigned char>(literal[i])) return false;
  }
  pos_ += literal.size();
  return true;
}

// Flushes the collected raw text first, so it lands before the tag and neighbouring raw pieces
// become one token.
void Parser::push_token(Token token) {
  if (!curr_text_.empty()) {
    tokens_.emplace_back(TokenRaw{std::move(curr_text_)});
    curr_text_.clear();
  }
  tokens_.push_back(std::move(token));
}

void Parser::skip_whitespace() {
  while (!at_end() && unicode::is_whitespace(chars_[pos_])) ++pos_;
}

std::expected<Tokens, TemplateError> Parser::parse() {
  while (!at_end()) {
    const std::size_t step_start = pos_;
    // With "\\${[ a ]}" the pair is taken whole and the tag after it parses; "\${[ a ]}" has its
    // backslash dropped and stays raw text.
    if (match_str("\\\\")) {
      // The pair stands for itself; it only keeps a following "${[" from being escaped.
      curr_text_ += "\\\\";
    } else if (match_str("\\${[")) {
      curr_text_ += "${[";
    } else if (match_str("${[")) {
      const std::size_t after_opener = pos_;
      skip_whitespace();
      auto value = parse_value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (*value) {
        skip_whitespace();
        if (match_str("]}")) {
          push_token(TokenTag{std::move(**value)});
          continue;
        }
      }
      // Only the opener becomes raw; what follows is read again, so in "${[ ${[ a ]}" the inner
      // tag is still found.
      pos_ = after_opener;
      curr_text_ += "${[";
    } else {
      unicode::append_utf8(curr_text_, chars_[pos_]);
      ++pos_;
    }
    if (pos_ == step_start) parser_stuck();
  }
  push_token(TokenEof{});
  return Tokens{std::move(tokens_)};
}

// An empty optional means no value here and leaves the tag to become raw text; an error ends the
// whole parse. Calls come first because a call's name alone would also read as a variable, and
// strings before names because "b64'" starts like one.
std::expected<std::optional<Val>, TemplateError> Parser::parse_value() {
  const std::size_t start = pos_;

  if (auto name = parse_fn_name(); name && match_str("(")) {
    auto args = parse_fn_args();
    if (!args) return std::unexpected(std::move(args.error()));
    if (*args) return Val{ValFn{std::move(*name), std::move(**args)}};
  }
  pos_ = start;

  auto str = parse_string();
  if (!str) return str;
  if (*str) return str;

  auto ident = parse_ident();
  if (!ident) return std::optional<Val>{};
  if (*ident == "true") return Val{ValBool{true}};
  if (*ident == "false") return Val{ValBool{false}};
  if (*ident == "null") return Val{ValNull{}};
  return Val{ValVar{std::move(*ident)}};
}

std::optional<std::string> Parser::parse_fn_name() {
  std::string name;
  while (!at_end() && is_fn_name_char(chars_[pos_])) unicode::append_utf8(name, chars_[pos_++]);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> Parser::parse_ident() {
  if (at_end() || !is_ident_start(chars_[pos_])) return std::nullopt;
  std::string name;
  while (!at_end() && is_ident_char(chars_[pos_])) unicode::append_utf8(name, chars_[pos_++]);
  return name;
}

std::expected<std::optional<Val>, TemplateError> Parser::parse_string() {
  const std::size_t start = pos_;
  const bool base64 = match_str("b64'");
  if (!base64 && !match_str("'")) return std::optional<Val>{};
  std::string text;
  for (;;) {
    if (at_end()) {
      pos_ = start;  // unclosed: no string
      return std::optional<Val>{};
    }
    char32_t c = chars_[pos_++];
    if (c == '\'') break;
    if (c == '\\') {
      if (at_end()) {
        pos_ = start;
        return std::optional<Val>{};
      }
      // A backslash keeps the next character as it is, so "\'" gives a quote and "\n" the letter
      // n.
      c = chars_[pos_++];
    }
    unicode::append_utf8(text, c);
  }
  if (!base64) return Val{ValStr{std::move(text)}};
  auto decoded = codec::base64_decode(text, codec::kBase64Url);
  // The string is closed by now, so bad base64 is an error for the caller, not raw text.
  if (!decoded) return std::unexpected(TemplateError::render_error("Failed to decode string " + text));
  if (!is_utf8(*decoded)) {
    return std::unexpected(TemplateError::render_error("Failed to decode utf8 string " + text));
  }
  return Val{ValStr{std::move(*decoded)}};
}

// Starts just after the "(" and takes the ")" with it. On a failed match it returns to that point,
// and parse_value goes back further, to before the name.
std::expected<std::optional<std::vector<FnArg>>, TemplateError> Parser::parse_fn_args() {
  // Each nested call is one more level of this descent; bound it before the stack runs out.
  if (nesting_ >= kMaxCallNesting) {
    return std::unexpected(TemplateError::render_error(
        "Function calls nested deeper than " + std::to_string(kMaxCallNesting) + " levels"));
  }
  ++nesting_;
  // Runs on every return, errors and fallbacks too, so the count is of the calls open now, not of
  // all calls met.
  struct Leave {
    std::size_t& n;
    ~Leave() { --n; }
  } leave{nesting_};

  const std::size_t start = pos_;
  const auto fail = [&] {
    pos_ = start;
    return std::optional<std::vector<FnArg>>{};
  };
  std::vector<FnArg> args;
  skip_whitespace();
  if (match_str(")")) return args;
  for (;;) {
    // Nothing can follow, so the tag fails for want of its "]}" anyway.
    if (at_end()) return args;
    const std::size_t loop_start = pos_;
    skip_whitespace();
    auto name = parse_ident();
    skip_whitespace();
    static_cast<void>(match_str("="));  // the "=" may be left out
    skip_whitespace();
    auto value = parse_value();
    if (!value) return std::unexpected(std::move(value.error()));
    skip_whitespace();
    // A trailing comma ends up here: in "f(a=b,)" the second pass finds neither name nor value,
    // and the call fails.
    if (!name || !*value) return fail();
    args.push_back(FnArg{std::move(*name), std::move(**value)});
    if (match_str(")")) return args;
    skip_whitespace();
    if (!match_str(",")) return fail();
    if (pos_ == loop_start) parser_stuck();
  }
}

std::expected<Tokens, TemplateError> parse_template(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace quib::templates
