// Glob patterns as the permission model uses them: window labels, URL patterns and path
// patterns. `*` and `?` stand for any run of characters and any one character; `**` for any run
// including "/"; a backslash takes the next character literally. In path mode `*` and `?` stop at
// "/", so "$DIR/*" names the entries directly in a directory and "$DIR/**" everything below it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/permissions/error.hpp"

namespace quib::permissions {

enum class GlobMode : std::uint8_t {
  Any,   // labels and URLs: "*" also crosses "/"
  Path,  // "*" and "?" stay within one path segment
};

class Glob {
 public:
  // Fails on a trailing lone backslash.
  [[nodiscard]] static std::expected<Glob, PermissionError> compile(std::string_view pattern);
  bool matches(std::string_view text, GlobMode mode = GlobMode::Any) const;
  const std::string& pattern() const { return pattern_; }

 private:
  enum class Token : std::uint8_t { Literal, One, Star, DoubleStar };
  struct Part {
    Token token;
    char c;
  };
  Glob() = default;
  std::string pattern_;
  std::vector<Part> parts_;
};

// `text` with every glob character escaped, so that it matches itself alone.
std::string glob_escape(std::string_view text);

}  // namespace quib::permissions
