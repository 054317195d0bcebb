// The naming rules of permissions and grant keys, and the error's texts.
#include "quib/permissions/model.hpp"

#include "quib/codec/json.hpp"

namespace quib::permissions {
namespace {

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

// "read_dir" gives "allow-read-dir"; grant keys keep the underscores.
std::string allow_permission(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphenated(command); }

// Only a leading "core:" is dropped: "core:window" with "close" gives "plugin:window|close", while
// "fs" with "read_file" gives "plugin:fs|read_file".
std::string command_key(std::string_view addon, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  if (addon.starts_with(kCore)) addon.remove_prefix(kCore.size());
  std::string key = "plugin:";
  key += addon;
  key += '|';
  key += command;
  return key;
}

std::string ScopeEntry::json() const {
  return nlohmann::json{{member == Member::Path ? "path" : "url", pattern}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What detail holds depends on kind: the window for NotGranted and Denied, the scope's name for
// paths and URLs, the reason for InvalidPattern. NoModel leaves it out.
std::string PermissionError::message() const {
  switch (kind) {
    case Kind::NotGranted:
      return "command " + subject + " not allowed in window " + detail + ": the front end has no grant for it";
    case Kind::Denied:
      return "command " + subject + " not allowed in window " + detail + ": it is denied";
    case Kind::NoModel:
      return "command " + subject + " not allowed: the shell has no permission model";
    case Kind::PathNotAllowed:
      return "path not allowed by the " + detail + " scope: " + subject;
    case Kind::UrlNotAllowed:
      return "URL not allowed by the " + detail + " scope: " + subject;
    case Kind::InvalidPattern:
      return "invalid glob pattern `" + subject + "`: " + detail;
  }
  return subject;
}

}  // namespace quib::permissions
