// The shell's checks: command grants by window label, and paths and URLs against scopes.
// Paths are compared in canonical form, so neither ".." nor a symbolic link inside an allowed
// directory reaches a file outside it or one of the denied files.
#include "quib/permissions/authority.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace quib::permissions {
namespace {

namespace fs = std::filesystem;

// `path` canonical as far as it exists, lexically normal beyond, without a trailing "/".
std::expected<fs::path, std::error_code> canonical_form(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a failed look-up as a value instead of throwing, and the
  // callers turn that into a refusal or a dropped pattern.
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(ec);
  // A name that does not exist yet can keep its final slash: "/data/new/" must become "/data/new"
  // to compare equal to a pattern. The root "/" is kept.
  std::string text = canonical.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// "$APPDATA/responses/*" with $APPDATA's canonical directory in place of the variable, escaped
// so that the directory's own characters match only themselves. Nothing for a variable that
// has no directory here, or for a relative pattern.
std::optional<std::string> resolve_path_pattern(std::string_view pattern, const BaseDirs& dirs) {
  // An absolute pattern is used as written, with its glob characters live. Since check_path
  // compares canonical paths, it has to be spelled in canonical form to match.
  if (!pattern.starts_with('$')) {
    if (!pattern.starts_with('/')) return std::nullopt;
    return std::string(pattern);
  }
  auto slash = pattern.find('/');
  std::string_view variable = pattern.substr(1, slash == std::string_view::npos ? pattern.npos : slash - 1);
  auto dir = dirs.find(variable);
  if (dir == dirs.end() || dir->second.empty()) return std::nullopt;
  auto base = canonical_form(dir->second);
  if (!base) return std::nullopt;
  // Only the directory is escaped. The rest is appended afterwards so that its wildcards keep
  // their meaning.
  std::string resolved = glob_escape(base->string());
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  if (resolved == "/" && !rest.empty()) resolved.clear();
  resolved += rest;
  return resolved;
}

// False for an empty list: no denied patterns deny nothing, and no allowed patterns allow nothing.
bool any_matches(const std::vector<Glob>& globs, std::string_view text, GlobMode mode) {
  return std::ranges::any_of(globs, [&](const Glob& glob) { return glob.matches(text, mode); });
}

bool grant_matches(const CommandGrant& grant, std::string_view window, std::string_view webview) {
  // Calls reach the shell only from its own pages (the IPC server refuses other origins).
  if (!grant.context.local) return false;
  if (any_matches(grant.windows, window, GlobMode::Any)) return true;
  // An empty label means the caller named no web view. Without this test a "*" pattern would match
  // it.
  return !webview.empty() && any_matches(grant.webviews, webview, GlobMode::Any);
}

bool any_grant(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
               std::string_view key, std::string_view window, std::string_view webview) {
  auto found = table.find(key);
  if (found == table.end()) return false;
  return std::ranges::any_of(found->second,
                             [&](const CommandGrant& grant) { return grant_matches(grant, window, webview); });
}

}  // namespace

// Fills a local checker, so a pattern that does not compile yields the error alone and no
// half-built scope. Path patterns that resolve to nothing are skipped without an error.
std::expected<ScopeChecker, PermissionError> ScopeChecker::resolve(std::string name, const AddonScope& scope,
                                                                   const BaseDirs& dirs) {
  ScopeChecker checker;
  checker.name_ = std::move(name);
  auto add = [&](const std::vector<ScopeEntry>& entries, std::vector<Glob>& paths,
                 std::vector<Glob>& urls) -> std::expected<void, PermissionError> {
    for (const auto& entry : entries) {
      std::optional<std::string> pattern = entry.pattern;
      if (entry.member == ScopeEntry::Member::Path) pattern = resolve_path_pattern(entry.pattern, dirs);
      if (!pattern) continue;
      auto glob = Glob::compile(*pattern);
      if (!glob) return std::unexpected(glob.error());
      (entry.member == ScopeEntry::Member::Path ? paths : urls).push_back(std::move(*glob));
    }
    return {};
  };
  if (auto done = add(scope.allowed, checker.allowed_paths_, checker.allowed_urls_); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = add(scope.denied, checker.denied_paths_, checker.denied_urls_); !done) {
    return std::unexpected(done.error());
  }
  return checker;
}

std::expected<fs::path, PermissionError> ScopeChecker::check_path(std::string_view path) const {
  // Each refusal below returns this same value, with the path as the caller gave it, so the error
  // does not tell which test failed.
  PermissionError refused{PermissionError::Kind::PathNotAllowed, std::string(path), name_};
  // System calls end a path at the first NUL, so the file reached would differ from the text
  // matched here.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(refused);
  fs::path given(path);
  if (!given.is_absolute()) return std::unexpected(refused);
  auto canonical = canonical_form(given);
  if (!canonical) return std::unexpected(refused);
  const std::string& text = canonical->native();
  if (any_matches(denied_paths_, text, GlobMode::Path)) return std::unexpected(refused);
  if (!any_matches(allowed_paths_, text, GlobMode::Path)) return std::unexpected(refused);
  // The caller gets the path that was matched, with links already resolved, and should open this
  // one rather than its own text.
  return std::move(*canonical);
}

std::expected<void, PermissionError> ScopeChecker::check_url(std::string_view url) const {
  PermissionError refused{PermissionError::Kind::UrlNotAllowed, std::string(url), name_};
  // Up to 0x20 covers the control characters and the space; 0x7f is DEL. The cast matters where
  // char is signed: bytes from 0x80 up would be negative and count as control characters.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::unexpected(refused);
  }
  auto colon = url.find(':');
  // Empty text has no colon and is refused by the second test, before url[0] is read.
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::unexpected(refused);
  }
  std::string normal(url);
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(normal[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::unexpected(refused);
    normal[i] = static_cast<char>(std::tolower(c));
  }
  if (any_matches(denied_urls_, normal, GlobMode::Any)) return std::unexpected(refused);
  if (!any_matches(allowed_urls_, normal, GlobMode::Any)) return std::unexpected(refused);
  return {};
}

std::expected<void, PermissionError> Authority::check_command(std::string_view key, std::string_view window_label,
                                                              std::string_view webview_label) const {
  // Denials are looked up first, which also lets the error tell an explicit denial from a missing
  // grant.
  if (any_grant(model_.denied_commands, key, window_label, webview_label)) {
    return std::unexpected(PermissionError{PermissionError::Kind::Denied, std::string(key), std::string(window_label)});
  }
  if (any_grant(model_.allowed_commands, key, window_label, webview_label)) return {};
  return std::unexpected(PermissionError{PermissionError::Kind::NotGranted, std::string(key), std::string(window_label)});
}

// The pointer refers into this Authority's model and must not outlive it.
const AddonScope* Authority::addon_scope(std::string_view addon) const {
  auto found = model_.addon_scopes.find(addon);
  return found == model_.addon_scopes.end() ? nullptr : &found->second;
}

}  // namespace quib::permissions
