// The shell's permission authority: whether the front end may call an add-on command from a
// window, and whether a path or URL lies inside an add-on's scope. Made once from the catalogue
// and the resolved model; read-only afterwards, so every member may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "quib/permissions/error.hpp"
#include "quib/permissions/model.hpp"

namespace quib::permissions {

// What the base-directory variables of path patterns stand for: "APPDATA" -> the data directory.
// A pattern whose variable is missing here names nothing.
using BaseDirs = std::map<std::string, std::filesystem::path, std::less<>>;

// One scope resolved against the directories of this installation: path patterns with their
// variables replaced by the (canonical) directories, URL patterns as they stand. Denied entries
// win over allowed ones.
class ScopeChecker {
 public:
  ScopeChecker() = default;
  // `name` is what refusals call the scope ("fs", "asset").
  [[nodiscard]] static std::expected<ScopeChecker, PermissionError> resolve(std::string name,
                                                                           const AddonScope& scope,
                                                                           const BaseDirs& dirs);

  // The path to act on: `path` made canonical (symbolic links and ".." resolved as far as the
  // path exists), when that lies inside the scope. Relative paths are refused: nothing says what
  // they are relative to.
  [[nodiscard]] std::expected<std::filesystem::path, PermissionError> check_path(std::string_view path) const;
  // `url` (its scheme compared without regard to case) inside the scope. Text with blanks or
  // control characters, or without a scheme, is refused.
  [[nodiscard]] std::expected<void, PermissionError> check_url(std::string_view url) const;

 private:
  std::string name_;
  std::vector<Glob> allowed_paths_, denied_paths_, allowed_urls_, denied_urls_;
};

class Authority {
 public:
  Authority(Catalogue catalogue, ResolvedModel model)
      : catalogue_(std::move(catalogue)), model_(std::move(model)) {}

  const Catalogue& catalogue() const { return catalogue_; }
  const ResolvedModel& model() const { return model_; }

  // Whether the application's own pages in window `window_label` (web view `webview_label`) may
  // call the add-on command `key` ("plugin:fs|read_file"): a denial that matches refuses, then
  // any matching grant allows; without one the call is refused.
  [[nodiscard]] std::expected<void, PermissionError> check_command(std::string_view key,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label = {}) const;
  // The add-on-wide scope of `addon`, if it has one.
  const AddonScope* addon_scope(std::string_view addon) const;

 private:
  Catalogue catalogue_;
  ResolvedModel model_;
};

}  // namespace quib::permissions
