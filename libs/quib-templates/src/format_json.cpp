// The formatter works on bytes: every character it acts on is ASCII, and UTF-8 never uses ASCII
// bytes inside a multi-byte character, so other characters are copied whole. Runs that need no
// decision (string contents, plain value text) are copied in bulk.
#include "quib/templates/format_json.hpp"

#include <cstring>

#include "quib/templates/strip_json_comments.hpp"
#include "text_lines.hpp"
#include "unicode.hpp"

namespace quib::templates {
namespace {

class Formatter {
 public:
  Formatter(std::string_view text, std::string_view indent) : text_(text), indent_(indent) {
    out_.reserve(text.size() + text.size() / 2);
  }

  std::string run() {
    const std::size_t n = text_.size();
    while (i_ < n) {
      switch (state_) {
        case State::Normal: normal(); break;
        case State::InString: in_string(); break;
        case State::InTag: in_tag(); break;
      }
    }
    return clean_up(out_);
  }

 private:
  enum class State { Normal, InString, InTag };

  bool next_is(char c) const { return i_ + 1 < text_.size() && text_[i_ + 1] == c; }

  void line_break() {
    out_.push_back('\n');
    const std::size_t width = depth_ * indent_.size();
    while (indentation_.size() < width) indentation_.append(indent_);
    out_.append(indentation_.data(), width);
  }

  // The output without the spaces and tabs at its end.
  std::string_view trimmed_output() const {
    std::size_t end = out_.size();
    while (end > 0 && (out_[end - 1] == ' ' || out_[end - 1] == '\t')) --end;
    return std::string_view(out_).substr(0, end);
  }

  static bool is_plain(char c) {
    switch (c) {
      case '$': case '/': case '{': case '}': case '[': case ']': case ',': case ':': case '"':
      case ' ': case '\t': case '\r': case '\n':
        return false;
      default:
        return true;
    }
  }

  void normal() {
    const char c = text_[i_];
    switch (c) {
      case '$':
        if (text_.substr(i_ + 1, 2) == "{[") {
          out_.append("${[");
          i_ += 3;
          state_ = State::InTag;
          return;
        }
        break;
      case '/':
        if (next_is('*')) return block_comment();
        if (next_is('/')) return line_comment();
        break;
      case '{':
      case '[': {
        const char closer = c == '{' ? '}' : ']';
        if (next_is(closer)) {
          out_.push_back(c);
          out_.push_back(closer);
          i_ += 2;
          return;
        }
        out_.push_back(c);
        ++i_;
        ++depth_;
        line_break();
        return;
      }
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        line_break();
        out_.push_back(c);
        ++i_;
        return;
      case ',':
        out_.push_back(',');
        ++i_;
        line_break();
        return;
      case ':':
        out_.append(": ");
        ++i_;
        return;
      case '"':
        out_.push_back('"');
        ++i_;
        state_ = State::InString;
        return;
      case ' ':
      case '\t':
      case '\r':
        ++i_;
        return;
      case '\n':
        ++i_;
        newline_seen_ = true;
        return;
      default: {
        // A run of ordinary characters (numbers, literals, anything JSON does not allow).
        std::size_t end = i_ + 1;
        while (end < text_.size() && is_plain(text_[end])) ++end;
        out_.append(text_.substr(i_, end - i_));
        i_ = end;
        newline_seen_ = false;
        return;
      }
    }
    // A "$" that opens no tag, a "/" that opens no comment.
    out_.push_back(c);
    ++i_;
    newline_seen_ = false;
  }

  void in_string() {
    const std::size_t n = text_.size();
    while (i_ < n) {
      std::size_t end = i_;
      while (end < n && text_[end] != '"' && text_[end] != '\\') ++end;
      out_.append(text_.substr(i_, end - i_));
      i_ = end;
      if (i_ >= n) return;
      if (text_[i_] == '"') {
        out_.push_back('"');
        ++i_;
        state_ = State::Normal;
        return;
      }
      out_.push_back('\\');
      ++i_;
      if (i_ < n) out_.push_back(text_[i_++]);
    }
  }

  void in_tag() {
    const char c = text_[i_];
    out_.push_back(c);
    ++i_;
    if (c == '\'') {
      if (auto run = read_quoted_run(text_, i_, quoted_run_reached_end_)) out_.append(*run);
    } else if (c == ']' && i_ < text_.size() && text_[i_] == '}') {
      out_.push_back('}');
      ++i_;
      state_ = State::Normal;
    }
  }

  void block_comment() {
    const std::size_t close = text_.find("*/", i_ + 2);
    const std::size_t end = close == std::string_view::npos ? text_.size() : close + 2;
    const std::string_view before = trimmed_output();
    if (!before.empty() && before.back() != '\n') line_break();
    out_.append(text_.substr(i_, end - i_));
    i_ = end;
    line_break();
  }

  void line_comment() {
    const std::size_t newline = text_.find('\n', i_ + 2);
    const std::size_t end = newline == std::string_view::npos ? text_.size() : newline;
    if (!out_.empty()) {
      const std::string_view before = trimmed_output();
      if (before.ends_with(",\n") && !newline_seen_) {
        // The comment stays on the line of its comma.
        out_.resize(before.size() - 1);
        out_.push_back(' ');
      } else if (!before.ends_with('\n')) {
        out_.push_back(' ');
      }
    }
    out_.append(text_.substr(i_, end - i_));
    i_ = end;
    line_break();
    newline_seen_ = false;
  }

  // Blank lines go, except inside a block comment; trailing whitespace goes from every line.
  static std::string clean_up(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_comment = false;
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
      // Most lines hold no "/" at all; one memchr spares them both substring searches.
      const bool has_slash = std::memchr(line.data(), '/', line.size()) != nullptr;
      const bool closes = has_slash && line.find("*/") != std::string_view::npos;
      if (in_comment) {
        in_comment = !closes;
      } else {
        in_comment = has_slash && !closes && line.find("/*") != std::string_view::npos;
        if (unicode::is_blank(line)) return;
      }
      if (!first) out.push_back('\n');
      first = false;
      out.append(unicode::trim_end(line));
    });
    return out;
  }

  std::string_view text_;
  std::string_view indent_;
  std::string indentation_;  // the unit repeated, grown to the deepest level met
  std::string out_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  State state_ = State::Normal;
  bool newline_seen_ = false;
  bool quoted_run_reached_end_ = false;
};

}  // namespace

std::string format_json(std::string_view text, std::string_view indent) {
  return Formatter(text, indent).run();
}

}  // namespace quib::templates
