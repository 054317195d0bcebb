// The GraphQL formatter: a lexer for the executable language, a recursive-descent parser that
// builds the text of each piece as it goes, and the layout rules of the printer. Any syntax error
// ends the parse; the caller then keeps the text as it was.
#include "quib/app_client/graphql_format.hpp"

#include <cctype>
#include <cstddef>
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
    throw SyntaxError{};
  }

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

  std::vector<std::string> arguments() {
    std::vector<std::string> items;
    if (!is_punct('(')) return items;
    advance();
    while (!is_punct(')')) {
      std::string item = take(TokenKind::Name);
      expect(':');
      items.push_back(item + ": " + value(false));
    }
    advance();
    if (items.empty()) throw SyntaxError{};
    return items;
  }

  std::string directives() {
    std::string out;
    while (is_punct('@')) {
      advance();
      std::string directive = "@" + take(TokenKind::Name);
      auto args = arguments();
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

  // `head(items)` on one line when it fits, otherwise one item a line one step further in.
  static std::string wrap_list(const std::string& head, const std::vector<std::string>& items,
                               const std::string& indent, const std::string& tail) {
    std::string line = head + "(" + join(items) + ")";
    if (indent.size() + line.size() + tail.size() <= kLineWidth) return line;
    std::string out = head + "(\n";
    for (const auto& item : items) out += indent + std::string(kIndent) + item + "\n";
    return out + indent + ")";
  }

  std::string selection_set(const std::string& indent) {
    Nested nested(depth_);
    expect('{');
    const std::string inner = indent + std::string(kIndent);
    std::string out = "{\n";
    if (is_punct('}')) throw SyntaxError{};
    while (!is_punct('}')) {
      if (at_end()) throw SyntaxError{};
      out += comment_lines(inner);
      out += inner + selection(inner) + "\n";
    }
    out += comment_lines(inner);
    advance();
    return out + indent + "}";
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
