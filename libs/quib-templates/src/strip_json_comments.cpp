// Three passes over bytes: comments, blank lines, trailing commas. Every character the passes
// look at is ASCII, and UTF-8 never uses ASCII bytes inside a multi-byte character, so a byte
// scan copies characters whole; only the whitespace tests decode.
#include "quib/templates/strip_json_comments.hpp"

#include "quib/codec/codec.hpp"
#include "text_lines.hpp"
#include "unicode.hpp"

namespace quib::templates {
namespace {

void trim_blanks(std::string& out) {
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
}

std::string remove_comments(std::string_view text) {
  enum class State { Normal, InString, InTag } state = State::Normal;
  std::string out;
  out.reserve(text.size());
  bool reached_end = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    switch (state) {
      case State::InString:
        out.push_back(c);
        ++i;
        if (c == '\\') {
          if (i < n) out.push_back(text[i++]);
        } else if (c == '"') {
          state = State::Normal;
        }
        break;
      case State::InTag:
        out.push_back(c);
        ++i;
        if (c == ']' && i < n && text[i] == '}') {
          out.push_back('}');
          ++i;
          state = State::Normal;
        } else if (c == '\'') {
          if (auto run = read_quoted_run(text, i, reached_end)) out.append(*run);
        }
        break;
      case State::Normal:
        if (c == '"') {
          out.push_back(c);
          ++i;
          state = State::InString;
        } else if (c == '$' && text.substr(i + 1, 2) == "{[") {
          out.append("${[");
          i += 3;
          state = State::InTag;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
          const std::size_t end = text.find('\n', i + 2);
          i = end == std::string_view::npos ? n : end;
          trim_blanks(out);
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
          const std::size_t end = text.find("*/", i + 2);
          i = end == std::string_view::npos ? n : end + 2;
          trim_blanks(out);
        } else {
          out.push_back(c);
          ++i;
        }
        break;
    }
  }
  return out;
}

std::string drop_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line) {
    if (unicode::is_blank(line)) return;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  });
  return out;
}

// Whether only whitespace stands between `pos` and a "}" or "]".
bool closes_next(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto d = unicode::decode_at(text, pos);
    if (!unicode::is_whitespace(d.cp)) return d.cp == '}' || d.cp == ']';
    pos += d.length;
  }
  return false;
}

std::string remove_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        if (i + 1 < text.size()) out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      out.push_back(c);
      in_string = true;
    } else if (c != ',' || !closes_next(text, i + 1)) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> read_quoted_run(std::string_view text, std::size_t& pos,
                                                bool& reached_end) {
  if (reached_end) return std::nullopt;
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the pair never ends the run
    } else if (text[i] == '\'') {
      const std::string_view run = text.substr(pos, i + 1 - pos);
      pos = i + 1;
      return run;
    }
  }
  reached_end = true;
  return std::nullopt;
}

std::string strip_json_comments(std::string_view text) {
  // Each pass copies the text, so one that has nothing to strip is left out: a large message is
  // copied once. Strings are not told apart here, so a pass is only ever run needlessly.
  const bool comments = text.find("//") != std::string_view::npos || text.find("/*") != std::string_view::npos;
  std::string lines = comments ? drop_blank_lines(remove_comments(text)) : drop_blank_lines(text);
  for (std::size_t comma = lines.find(','); comma != std::string::npos; comma = lines.find(',', comma + 1)) {
    if (closes_next(lines, comma + 1)) return remove_trailing_commas(lines);
  }
  return lines;
}

std::string maybe_strip_json_comments(std::string_view text) {
  std::string stripped = strip_json_comments(text);
  if (codec::from_json_text<codec::Json>(stripped)) return stripped;
  return std::string(text);
}

}  // namespace quib::templates
