// Glob compilation and matching: one pass of a boolean table over the text per pattern part,
// so no pattern, however many stars it has, can make a match take exponential time.
#include "quib/permissions/glob.hpp"

namespace quib::permissions {

// Folds escapes and runs of stars into finished parts in one pass, so matches never has to look at
// the pattern text again.
std::expected<Glob, PermissionError> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // An escape needs a character after it; refusing here keeps the read of pattern[++i] below
      // within the text.
      if (i + 1 == pattern.size()) {
        return std::unexpected(PermissionError{PermissionError::Kind::InvalidPattern, std::string(pattern),
                                               "it ends in a lone backslash"});
      }
      glob.parts_.push_back({Token::Literal, pattern[++i]});
    } else if (c == '*') {
      // Any run longer than one star becomes a single DoubleStar part, so "***" means the same as
      // "**".
      std::size_t run = 1;
      while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i, ++run;
      glob.parts_.push_back({run > 1 ? Token::DoubleStar : Token::Star, 0});
    } else if (c == '?') {
      glob.parts_.push_back({Token::One, 0});
    } else {
      glob.parts_.push_back({Token::Literal, c});
    }
  }
  return glob;
}

// The whole text must match, not a piece of it; a pattern without parts matches only the empty
// text.
bool Glob::matches(std::string_view text, GlobMode mode) const {
  const std::size_t n = text.size();
  auto crosses = [&](std::size_t j) { return mode == GlobMode::Path && text[j] == '/'; };
  // matched[j]: the parts so far match the first j characters.
  std::vector<char> matched(n + 1, 0), next(n + 1, 0);
  matched[0] = 1;
  for (const Part& part : parts_) {
    // Literal and One never write next[0], and it must be 0 for them because each consumes a
    // character.
    next.assign(n + 1, 0);
    switch (part.token) {
      case Token::Literal:
        for (std::size_t j = 0; j < n; ++j) next[j + 1] = matched[j] && text[j] == part.c;
        break;
      case Token::One:
        for (std::size_t j = 0; j < n; ++j) next[j + 1] = matched[j] && !crosses(j);
        break;
      case Token::Star:
        next[0] = matched[0];
        for (std::size_t j = 1; j <= n; ++j) next[j] = matched[j] || (next[j - 1] && !crosses(j - 1));
        break;
      case Token::DoubleStar:
        next[0] = matched[0];
        for (std::size_t j = 1; j <= n; ++j) next[j] = matched[j] || next[j - 1];
        break;
    }
    matched.swap(next);
  }
  return matched[n] != 0;
}

// Escapes exactly the characters that compile treats specially, so the result always compiles and
// matches only the text itself.
std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quib::permissions
