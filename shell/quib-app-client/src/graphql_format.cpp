// The GraphQL formatter: a lexer for the language, a recursive-descent parser that
// builds the text of each piece as it goes, and the layout rules of the printer. Any syntax error
// ends the parse; the caller then keeps the text as it was.
#include "quib/app_client/graphql_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace quib::app_client {
namespace {

constexpr std::size_t kLineWidth = 80;
constexpr std::string_view kIndent = "  ";
// Selection sets, lists, objects and types nested deeper than this are refused like a syntax
// error, so that a hostile text cannot exhaust the stack.
constexpr int kMaxNesting = 128;

enum class TokenKind { Punct, Name, Number, String, Spread, End };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;
  std::vector<std::string> comments;  // the comments met before this token
};

struct SyntaxError {};

bool name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) { return name_start(c) || digit(c); }

// A block string's lines may end in CR LF, CR or LF alike: all three are line feeds in its value.
std::string with_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// A block string (quotes included, line feeds only) laid out at `indent`: the lines after the
// first lose their common indentation and take `indent` instead. The value stays as it was, since
// it drops that common indentation itself; blank lines are left empty (the indentation they keep
// past the common one excepted), and the closing quotes stand at `indent` when alone on their line.
std::string block_string_at(std::string_view text, std::string_view indent) {
  const std::string_view body = text.substr(3, text.size() - 6);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto leading = [](std::string_view line) {
    const std::size_t at = line.find_first_not_of(" \t");
    return at == std::string_view::npos ? line.size() : at;
  };
  std::size_t common = std::string_view::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (leading(lines[i]) < lines[i].size()) common = std::min(common, leading(lines[i]));
  }
  std::string out = "\"\"\"" + std::string(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    out += '\n';
    const bool blank = leading(line) == line.size();
    if (blank && i + 1 == lines.size()) {
      out += indent;
      continue;
    }
    // With no common indentation, every line after the first is blank and dropped from the value.
    const std::string_view rest = common == std::string_view::npos ? std::string_view() : line.substr(std::min(common, line.size()));
    if (!rest.empty()) out += std::string(indent) + std::string(rest);
  }
  return out + "\"\"\"";
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token next() {
    Token token;
    skip_ignored(token.comments);
    if (pos_ >= text_.size()) return token;
    const char c = text_[pos_];
    const std::size_t start = pos_;
    if (c == '.') {
      if (text_.substr(pos_, 3) != "...") throw SyntaxError{};
      pos_ += 3;
      token.kind = TokenKind::Spread;
    } else if (std::string_view("!$&()=:@[]{}|").find(c) != std::string_view::npos) {
      ++pos_;
      token.kind = TokenKind::Punct;
    } else if (name_start(c)) {
      while (pos_ < text_.size() && name_char(text_[pos_])) ++pos_;
      token.kind = TokenKind::Name;
    } else if (c == '-' || digit(c)) {
      lex_number();
      token.kind = TokenKind::Number;
    } else if (c == '"') {
      lex_string();
      token.kind = TokenKind::String;
    } else {
      throw SyntaxError{};
    }
    token.text = std::string(text_.substr(start, pos_ - start));
    if (token.kind == TokenKind::String && token.text.starts_with("\"\"\"")) token.text = with_line_feeds(token.text);
    return token;
  }

 private:
  void skip_ignored(std::vector<std::string>& comments) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        ++pos_;
      } else if (text_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else if (c == '#') {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
        std::string comment(text_.substr(start, pos_ - start));
        while (!comment.empty() && (comment.back() == ' ' || comment.back() == '\t')) {
          comment.pop_back();
        }
        comments.push_back(std::move(comment));
      } else {
        return;
      }
    }
  }

  void digits() {
    if (pos_ >= text_.size() || !digit(text_[pos_])) throw SyntaxError{};
    while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
  }

  void lex_number() {
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
      if (pos_ < text_.size() && digit(text_[pos_])) throw SyntaxError{};
    } else {
      digits();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      digits();
    }
    // A number may not run straight into a name or another number.
    if (pos_ < text_.size() && (name_start(text_[pos_]) || text_[pos_] == '.')) {
      throw SyntaxError{};
    }
  }

  void lex_string() {
    if (text_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      while (true) {
        if (pos_ >= text_.size()) throw SyntaxError{};
        if (text_.substr(pos_, 4) == "\\\"\"\"") {
          pos_ += 4;
        } else if (text_.substr(pos_, 3) == "\"\"\"") {
          pos_ += 3;
          return;
        } else {
          ++pos_;
        }
      }
    }
    ++pos_;
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r') throw SyntaxError{};
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) throw SyntaxError{};
        const char e = text_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_ + i]))) {
              throw SyntaxError{};
            }
          }
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++pos_;
        } else {
          throw SyntaxError{};
        }
      } else {
        ++pos_;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Parses and prints in one pass: each parse function answers the printed text of its piece.
class Printer {
 public:
  explicit Printer(std::string_view text) : lexer_(text) { advance(); }

  std::string document() {
    std::string out;
    if (at_end()) throw SyntaxError{};
    while (!at_end()) {
      if (!out.empty()) out += "\n";
      out += comment_lines(std::string());
      out += definition();
      out += "\n";
    }
    // Comments after the last definition.
    for (const auto& comment : token_.comments) out += "\n" + comment + "\n";
    return out;
  }

 private:
  bool at_end() const { return token_.kind == TokenKind::End; }
  bool is_punct(char c) const { return token_.kind == TokenKind::Punct && token_.text[0] == c; }
  bool is_name(std::string_view name) const {
    return token_.kind == TokenKind::Name && token_.text == name;
  }

  void advance() {
    auto pending = std::move(token_.comments);
    token_ = lexer_.next();
    // Comments not yet printed travel on to the next token.
    if (!pending.empty()) {
      pending.insert(pending.end(), token_.comments.begin(), token_.comments.end());
      token_.comments = std::move(pending);
    }
  }

  std::string take(TokenKind kind) {
    if (token_.kind != kind) throw SyntaxError{};
    std::string text = std::move(token_.text);
    advance();
    return text;
  }
  // Counts one level of nesting for as long as it lives.
  struct Nested {
    explicit Nested(int& depth) : depth_(depth) {
      if (++depth_ > kMaxNesting) throw SyntaxError{};
    }
    ~Nested() { --depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    int& depth_;
  };

  void expect(char c) {
    if (!is_punct(c)) throw SyntaxError{};
    advance();
  }

  // The comments waiting before the current token, one line each at `indent`.
  std::string comment_lines(const std::string& indent) {
    std::string out;
    for (const auto& comment : token_.comments) out += indent + comment + "\n";
    token_.comments.clear();
    return out;
  }

  std::string definition() {
    if (is_punct('{')) return selection_set(std::string());
    if (is_name("fragment")) return fragment();
    if (is_name("query") || is_name("mutation") || is_name("subscription")) return operation();
    if (is_name("extend")) {
      advance();
      return type_system_definition(true);
    }
    // Only the type system's definitions take a description.
    const std::string described = description("");
    return described + type_system_definition(false);
  }

  // ---- the type system ----

  // The description before a definition, laid out at `indent` and followed by the definition's
  // own indentation on the next line; empty when there is none.
  std::string description(const std::string& indent) {
    if (token_.kind != TokenKind::String) return std::string();
    std::string text = take(TokenKind::String);
    if (text.starts_with("\"\"\"")) text = block_string_at(text, indent);
    return text + "\n" + indent;
  }

  // A definition (`extension` false) or an extension of the schema or of a type; an extension
  // must add something.
  std::string type_system_definition(bool extension) {
    if (token_.kind != TokenKind::Name) throw SyntaxError{};
    const std::string keyword = take(TokenKind::Name);
    const std::string head = (extension ? "extend " : "") + keyword;
    if (keyword == "schema") {
      const std::string dirs = directives(true);
      if (is_punct('{')) return head + dirs + " " + body(std::string(), [this](const std::string&) { return root_operation(); });
      if (!extension || dirs.empty()) throw SyntaxError{};
      return head + dirs;
    }
    if (keyword == "directive" && !extension) return directive_definition();
    if (keyword != "scalar" && keyword != "type" && keyword != "interface" && keyword != "union" &&
        keyword != "enum" && keyword != "input") {
      throw SyntaxError{};
    }
    std::string out = head + " " + take(TokenKind::Name);
    bool added = false;
    if ((keyword == "type" || keyword == "interface") && is_name("implements")) {
      advance();
      out += " implements " + name_list('&', " & ");
      added = true;
    }
    const std::string dirs = directives(true);
    out += dirs;
    added = added || !dirs.empty();
    if (keyword == "union" && is_punct('=')) {
      advance();
      return union_members(out);
    }
    if (keyword != "scalar" && keyword != "union" && is_punct('{')) {
      if (keyword == "enum") return out + " " + body(std::string(), [this](const std::string& inner) { return enum_value(inner); });
      if (keyword == "input") return out + " " + body(std::string(), [this](const std::string& inner) { return input_value(inner); });
      return out + " " + body(std::string(), [this](const std::string& inner) { return field_definition(inner); });
    }
    if (extension && !added) throw SyntaxError{};
    return out;
  }

  std::string root_operation() {
    if (!is_name("query") && !is_name("mutation") && !is_name("subscription")) throw SyntaxError{};
    std::string out = take(TokenKind::Name);
    expect(':');
    return out + ": " + take(TokenKind::Name);
  }

  // Names separated by `separator`, which may also come before the first; written joined by `joint`.
  std::string name_list(char separator, std::string_view joint) {
    if (is_punct(separator)) advance();
    std::string out = take(TokenKind::Name);
    while (is_punct(separator)) {
      advance();
      out += std::string(joint) + take(TokenKind::Name);
    }
    return out;
  }

  // `head = A | B` when it fits the line, otherwise each member on a line of its own.
  std::string union_members(const std::string& head) {
    const std::string members = name_list('|', " | ");
    if (head.size() + 3 + members.size() <= kLineWidth) return head + " = " + members;
    std::string out = head + " =";
    for (std::size_t start = 0;;) {
      const std::size_t end = members.find(" | ", start);
      out += "\n" + std::string(kIndent) + "| " + members.substr(start, end - start);
      if (end == std::string::npos) return out;
      start = end + 3;
    }
  }

  // The pieces of a line are read one statement at a time: the operands of `+` may be evaluated
  // in any order, and each read moves on through the text.
  std::string field_definition(const std::string& indent) {
    std::string out = description(indent);
    out += take(TokenKind::Name);
    bool described = false;
    auto args = argument_definitions(indent, described);
    expect(':');
    std::string tail = ": " + type();
    tail += directives(true);
    if (!args.empty()) out = wrap_list(out, args, indent, tail, described);
    return out + tail;
  }

  // The definitions of a field's or a directive's arguments, laid out for one a line at `indent`
  // plus one step; `described` tells whether any has a description, which needs those lines.
  std::vector<std::string> argument_definitions(const std::string& indent, bool& described) {
    std::vector<std::string> items;
    if (!is_punct('(')) return items;
    advance();
    const std::string inner = indent + std::string(kIndent);
    while (!is_punct(')')) {
      described = described || token_.kind == TokenKind::String;
      items.push_back(input_value(inner));
    }
    advance();
    if (items.empty()) throw SyntaxError{};
    return items;
  }

  std::string input_value(const std::string& indent) {
    std::string out = description(indent);
    out += take(TokenKind::Name);
    expect(':');
    out += ": " + type();
    if (is_punct('=')) {
      advance();
      out += " = " + value(true);
    }
    return out + directives(true);
  }

  std::string enum_value(const std::string& indent) {
    std::string out = description(indent);
    if (is_name("true") || is_name("false") || is_name("null")) throw SyntaxError{};
    out += take(TokenKind::Name);
    return out + directives(true);
  }

  std::string directive_definition() {
    expect('@');
    std::string out = "directive @" + take(TokenKind::Name);
    bool described = false;
    auto args = argument_definitions(std::string(), described);
    std::string tail;
    if (is_name("repeatable")) {
      advance();
      tail = " repeatable";
    }
    if (!is_name("on")) throw SyntaxError{};
    advance();
    if (is_punct('|')) advance();
    tail += " on " + directive_location();
    while (is_punct('|')) {
      advance();
      tail += " | " + directive_location();
    }
    if (!args.empty()) out = wrap_list(out, args, std::string(), tail, described);
    return out + tail;
  }

  std::string directive_location() {
    static constexpr std::string_view kLocations[] = {
        "QUERY", "MUTATION", "SUBSCRIPTION", "FIELD", "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD",
        "INLINE_FRAGMENT", "VARIABLE_DEFINITION", "SCHEMA", "SCALAR", "OBJECT", "FIELD_DEFINITION",
        "ARGUMENT_DEFINITION", "INTERFACE", "UNION", "ENUM", "ENUM_VALUE", "INPUT_OBJECT",
        "INPUT_FIELD_DEFINITION"};
    if (token_.kind != TokenKind::Name || std::ranges::find(kLocations, token_.text) == std::end(kLocations)) {
      throw SyntaxError{};
    }
    return take(TokenKind::Name);
  }

  // ---- executable definitions ----

  std::string operation() {
    std::string head = take(TokenKind::Name);
    if (token_.kind == TokenKind::Name) head += " " + take(TokenKind::Name);
    std::vector<std::string> items;
    if (is_punct('(')) {
      advance();
      while (!is_punct(')')) items.push_back(variable_definition());
      advance();
      if (items.empty()) throw SyntaxError{};
    }
    const std::string dirs = directives();
    if (!items.empty()) head = wrap_list(head, items, "", dirs + " {");
    return head + dirs + " " + selection_set(std::string());
  }

  std::string fragment() {
    advance();
    if (is_name("on")) throw SyntaxError{};
    std::string head = "fragment " + take(TokenKind::Name);
    if (!is_name("on")) throw SyntaxError{};
    advance();
    head += " on " + take(TokenKind::Name);
    head += directives();
    return head + " " + selection_set(std::string());
  }

  std::string variable_definition() {
    expect('$');
    std::string out = "$" + take(TokenKind::Name);
    expect(':');
    out += ": " + type();
    if (is_punct('=')) {
      advance();
      out += " = " + value(true);
    }
    return out + directives();
  }

  std::string type() {
    Nested nested(depth_);
    std::string out;
    if (is_punct('[')) {
      advance();
      out = "[" + type() + "]";
      expect(']');
    } else {
      out = take(TokenKind::Name);
    }
    if (is_punct('!')) {
      advance();
      out += "!";
    }
    return out;
  }

  std::string value(bool constant) {
    Nested nested(depth_);
    switch (token_.kind) {
      case TokenKind::Number:
      case TokenKind::String:
      case TokenKind::Name:
        return take(token_.kind);
      case TokenKind::Punct:
        break;
      default:
        throw SyntaxError{};
    }
    if (is_punct('$')) {
      if (constant) throw SyntaxError{};
      advance();
      return "$" + take(TokenKind::Name);
    }
    if (is_punct('[')) {
      advance();
      std::string out = "[";
      bool first = true;
      while (!is_punct(']')) {
        if (!first) out += ", ";
        out += value(constant);
        first = false;
      }
      advance();
      return out + "]";
    }
    if (is_punct('{')) {
      advance();
      std::string out;
      while (!is_punct('}')) {
        out += out.empty() ? "{ " : ", ";
        out += take(TokenKind::Name);
        expect(':');
        out += ": " + value(constant);
      }
      advance();
      return out.empty() ? "{}" : out + " }";
    }
    throw SyntaxError{};
  }

  // `constant`: no variables in the values, as in the type system and in defaults.
  std::vector<std::string> arguments(bool constant = false) {
    std::vector<std::string> items;
    if (!is_punct('(')) return items;
    advance();
    while (!is_punct(')')) {
      std::string item = take(TokenKind::Name);
      expect(':');
      items.push_back(item + ": " + value(constant));
    }
    advance();
    if (items.empty()) throw SyntaxError{};
    return items;
  }

  std::string directives(bool constant = false) {
    std::string out;
    while (is_punct('@')) {
      advance();
      std::string directive = "@" + take(TokenKind::Name);
      auto args = arguments(constant);
      if (!args.empty()) directive += "(" + join(args) + ")";
      out += " " + directive;
    }
    return out;
  }

  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  }

  // `head(items)` on one line when it fits and nothing asks for lines (`one_a_line`), otherwise
  // one item a line one step further in.
  static std::string wrap_list(const std::string& head, const std::vector<std::string>& items,
                               const std::string& indent, const std::string& tail, bool one_a_line = false) {
    std::string line = head + "(" + join(items) + ")";
    if (!one_a_line && indent.size() + line.size() + tail.size() <= kLineWidth) return line;
    std::string out = head + "(\n";
    for (const auto& item : items) out += indent + std::string(kIndent) + item + "\n";
    return out + indent + ")";
  }

  // A braced list of one item or more, each on a line of its own one step in from `indent`, with
  // the comments before it; `item(inner)` prints one at the inner indentation.
  template <class Item>
  std::string body(const std::string& indent, Item item) {
    expect('{');
    const std::string inner = indent + std::string(kIndent);
    std::string out = "{\n";
    if (is_punct('}')) throw SyntaxError{};
    while (!is_punct('}')) {
      if (at_end()) throw SyntaxError{};
      out += comment_lines(inner);
      out += inner + item(inner) + "\n";
    }
    out += comment_lines(inner);
    advance();
    return out + indent + "}";
  }

  std::string selection_set(const std::string& indent) {
    Nested nested(depth_);
    return body(indent, [this](const std::string& inner) { return selection(inner); });
  }

  std::string selection(const std::string& indent) {
    if (token_.kind == TokenKind::Spread) {
      advance();
      if (token_.kind == TokenKind::Name && !is_name("on")) {
        std::string out = "..." + take(TokenKind::Name);
        return out + directives();
      }
      std::string out = "...";
      if (is_name("on")) {
        advance();
        out += " on " + take(TokenKind::Name);
      }
      out += directives();
      return out + " " + selection_set(indent);
    }
    std::string head = take(TokenKind::Name);
    if (is_punct(':')) {
      advance();
      head += ": " + take(TokenKind::Name);
    }
    auto args = arguments();
    std::string dirs = directives();
    const bool has_set = is_punct('{');
    if (!args.empty()) head = wrap_list(head, args, indent, dirs + (has_set ? " {" : ""));
    head += dirs;
    if (has_set) head += " " + selection_set(indent);
    return head;
  }

  Lexer lexer_;
  Token token_;
  int depth_ = 0;
};

}  // namespace

std::optional<std::string> format_graphql(std::string_view text) {
  try {
    return Printer(text).document();
  } catch (const SyntaxError&) {
    return std::nullopt;
  }
}

}  // namespace quib::app_client
