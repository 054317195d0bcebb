// The permission library's error: what the shell refuses, and why.
#pragma once

#include <cstdint>
#include <string>

namespace quib::permissions {

// What the shell refuses, and why.
struct PermissionError {
  enum class Kind : std::uint8_t {
    NotGranted,      // subject: the command key; detail: the window label
    Denied,          // subject: the command key; detail: the window label
    NoModel,         // subject: the command key
    PathNotAllowed,  // subject: the path; detail: the scope's name
    UrlNotAllowed,   // subject: the URL; detail: the scope's name
    InvalidPattern,  // subject: the pattern; detail: what is wrong
  };
  Kind kind = Kind::NotGranted;
  std::string subject;
  std::string detail;
  std::string message() const;
};

}  // namespace quib::permissions
