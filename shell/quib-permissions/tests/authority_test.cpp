// The checks the shell makes: glob matching, command grants by window, and path and URL scopes
// against a real directory tree (symbolic links included).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "quib/permissions/authority.hpp"
#include "quib/permissions/catalogue.hpp"

namespace quib::permissions {
namespace {

namespace fs = std::filesystem;

// value() throws on a pattern that does not compile, so a mistyped pattern fails the test instead
// of passing as a mismatch.
Glob glob(std::string_view pattern) { return Glob::compile(pattern).value(); }

TEST(Glob, MatchesByMode) {
  struct Case {
    std::string pattern;
    std::string text;
    GlobMode mode;
    bool matches;
  };
  const Case cases[] = {
      {"*", "main_0", GlobMode::Any, true},
      {"*", "", GlobMode::Any, true},
      {"main_?", "main_10", GlobMode::Any, false},
      {"https://*", "https://example.com/a/b?c", GlobMode::Any, true},
      {"https://*", "http://example.com", GlobMode::Any, false},
      {"/d/*", "/d/a", GlobMode::Path, true},
      {"/d/*", "/d/a/b", GlobMode::Path, false},
      {"/d/*", "/d", GlobMode::Path, false},
      {"/d/**", "/d/a/b", GlobMode::Path, true},
      {"/d/**", "/dx/a", GlobMode::Path, false},
      {"/d/db.sqlite*", "/d/db.sqlite-wal", GlobMode::Path, true},
      {"a\\*b", "a*b", GlobMode::Any, true},
      {"a\\*b", "axb", GlobMode::Any, false},
      {"a*a*a*a*a*a*a*b", std::string(200, 'a'), GlobMode::Any, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    EXPECT_EQ(glob(c.pattern).matches(c.text, c.mode), c.matches);
  }
  // The C++ literal holds one backslash at the very end, with nothing left for it to escape.
  auto bad = Glob::compile("ends\\");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid glob pattern `ends\\`: it ends in a lone backslash");
  // The escaped text must match itself and lose its wildcards: unescaped, "/a*" would match "/abc"
  // in the next check.
  EXPECT_TRUE(glob(glob_escape("/a*b?/c\\")).matches("/a*b?/c\\"));
  EXPECT_FALSE(glob(glob_escape("/a*")).matches("/abc"));
}

// The real catalogue joined with the real grants, so the test below checks the tables themselves
// and not a made-up model.
Authority system_authority() { return Authority(catalogue(), resolved_model().value()); }

TEST(Authority, GrantedCommandsFromAnyWindowOthersRefused) {
  const Authority authority = system_authority();
  // The grants carry the window pattern "*", which also takes zero characters, so even the empty
  // label is accepted.
  for (const auto* window : {"main_0", "other_7", "plugin.some.window", ""}) {
    SCOPED_TRACE(window);
    for (const auto* key : {"plugin:fs|read_file", "plugin:window|close", "plugin:clipboard-manager|read_text",
                            "plugin:quib-mac-window|set_title", "plugin:opener|open_url"}) {
      EXPECT_TRUE(authority.check_command(key, window)) << key;
    }
  }
  struct Case {
    std::string key;
    std::string message;
  };
  // A command may exist in the catalogue and still be refused: "os" grants os_type but not arch,
  // and "updater" has no grant rule at all.
  const Case refused[] = {
      {"plugin:os|arch", "command plugin:os|arch not allowed in window main_0: the front end has no grant for it"},
      {"plugin:updater|check", "command plugin:updater|check not allowed in window main_0: the front end has no grant for it"},
      {"plugin:fs|write_text_file", "command plugin:fs|write_text_file not allowed in window main_0: the front end has no grant for it"},
      // The grant table's keys drop "core:"; the long form names nothing.
      {"plugin:core:window|close", "command plugin:core:window|close not allowed in window main_0: the front end has no grant for it"},
  };
  for (const auto& c : refused) {
    auto checked = authority.check_command(c.key, "main_0");
    ASSERT_FALSE(checked) << c.key;
    EXPECT_EQ(checked.error().kind, PermissionError::Kind::NotGranted);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(Authority, DenialsAndWindowPatternsDecide) {
  ResolvedModel model;
  // Builds a grant for one window pattern, with the default context, no web view patterns and no
  // scope of its own.
  auto grant = [](std::string_view window) { return CommandGrant{{}, {glob(window)}, {}, std::nullopt}; };
  model.allowed_commands["plugin:a|run"] = {grant("main_*")};
  model.allowed_commands["plugin:a|stop"] = {grant("*")};
  // "stop" is allowed in every window and denied in "child_*", so child_1 matches both lists and
  // the denial must win.
  model.denied_commands["plugin:a|stop"] = {grant("child_*")};
  model.allowed_commands["plugin:a|remote"] = {CommandGrant{{false, glob("https://*")}, {glob("*")}, {}, std::nullopt}};
  // The catalogue is left empty: the outcomes below come from the hand-made model alone.
  const Authority authority({}, std::move(model));
  EXPECT_TRUE(authority.check_command("plugin:a|run", "main_3"));
  // No denial is involved here; "child_1" simply does not match "main_*", the only window pattern
  // granted for "run".
  EXPECT_FALSE(authority.check_command("plugin:a|run", "child_1"));
  EXPECT_TRUE(authority.check_command("plugin:a|stop", "main_3"));
  auto denied = authority.check_command("plugin:a|stop", "child_1");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "command plugin:a|stop not allowed in window child_1: it is denied");
  // Calls come from the shell's own pages only: a grant for remote pages never applies.
  EXPECT_FALSE(authority.check_command("plugin:a|remote", "main_0"));
}

// Each test gets its own directory tree on disk, with the fs and opener scopes resolved against
// it, because the checks follow symbolic links and need real files.
class ScopeTest : public ::testing::Test {
 protected:
  ScopeTest() {
    // The random suffix keeps test processes that run at the same time out of each other's trees.
    std::random_device random;
    // Glob characters in the directory's own name must match only themselves.
    root_ = fs::temp_directory_path() / ("quib-scope-" + std::to_string(random()));
    data_ = root_ / "data*dir?";
    // The directories must come before the files: std::ofstream does not create missing parents
    // and would fail silently.
    fs::create_directories(data_ / "responses");
    fs::create_directories(root_ / "data-other");
    for (const auto& file : {data_ / "responses" / "body-1", data_ / "db.sqlite", data_ / "db.sqlite-wal",
                             data_ / "keystore.json", data_ / "ipc.json", root_ / "data-other" / "x",
                             root_ / "outside"}) {
      std::ofstream(file) << "x";
    }
    // Three links inside the allowed directory with different fates: one leads to a private file,
    // one leaves the directory, and one leads to an ordinary file within it.
    fs::create_symlink(data_ / "db.sqlite", data_ / "responses" / "link-to-db");
    fs::create_symlink(root_ / "outside", data_ / "responses" / "link-out");
    fs::create_symlink(data_ / "responses" / "body-1", data_ / "responses" / "link-in");
    auto model = resolved_model().value();
    // PICTURE is left out on purpose of this map; UnknownVariablesNameNothing relies on its
    // absence.
    dirs_ = {{"APPDATA", data_}, {"RESOURCE", root_ / "resources"}};
    fs_ = ScopeChecker::resolve("fs", model.addon_scopes.at("fs"), dirs_).value();
    opener_ = ScopeChecker::resolve("opener", model.addon_scopes.at("opener"), dirs_).value();
  }
  ~ScopeTest() override {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor. Links
    // are removed as links, without following them.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_, data_;
  BaseDirs dirs_;
  // Assigned in the constructor's body, since resolving them needs dirs_ to be filled first.
  ScopeChecker fs_, opener_;
};

TEST_F(ScopeTest, FileAccessStaysInTheDataDirectoryAndOffItsPrivateFiles) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::string data = data_.string();
  // A file that does not exist yet is still allowed, while a relative path and an empty one are
  // refused. "responses/../db.sqlite" and "link-to-db" show that the denied patterns apply to
  // where a path leads, not to how it is spelled.
  const Case cases[] = {
      {data, true},
      {data + "/", true},
      {data + "/responses/body-1", true},
      {data + "/responses/not-yet-there", true},
      {data + "/responses/link-in", true},
      {data + "/db.sqlite", false},
      {data + "/db.sqlite-wal", false},
      {data + "/keystore.json", false},
      {data + "/ipc.json", false},
      {data + "/responses/../db.sqlite", false},
      {data + "/responses/link-to-db", false},
      {data + "/responses/link-out", false},
      {data + "/../outside", false},
      {(root_ / "data-other" / "x").string(), false},
      {"/etc/passwd", false},
      {"responses/body-1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs_.check_path(c.path).has_value(), c.allowed);
    // The opener's scope starts as a copy of the file-access one and only gains URL entries, so
    // both must agree on every path.
    EXPECT_EQ(opener_.check_path(c.path).has_value(), c.allowed);
  }
  // The caller acts on the resolved path, not on the link it was given.
  EXPECT_EQ(fs_.check_path(data + "/responses/link-in").value(), fs::canonical(data_ / "responses" / "body-1"));
  EXPECT_EQ(fs_.check_path("/etc/passwd").error().message(), "path not allowed by the fs scope: /etc/passwd");
}

TEST_F(ScopeTest, TheOpenerOpensMailTelephoneAndWebAddressesOnly) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The scheme is compared without regard to case. A leading space, a trailing newline,
  // backslashes in place of slashes and a missing scheme are refused, although some of these come
  // close to an allowed pattern.
  const Case cases[] = {
      {"mailto:someone@example.com", true},
      {"MAILTO:someone@example.com", true},
      {"tel:+123", true},
      {"http://example.com", true},
      {"HTTPS://example.com/a?b#c", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"smb://host/share", false},
      {" https://example.com", false},
      {"https://example.com/\n", false},
      {"https:\\\\example.com", false},
      {"//example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_.check_url(c.url).has_value(), c.allowed);
  }
  // For URLs the error's subject is the URL and its detail is the name given to resolve, here
  // "opener".
  EXPECT_EQ(opener_.check_url("file:///etc/passwd").error().message(),
            "URL not allowed by the opener scope: file:///etc/passwd");
  // File access has no URL entries: no URL is in its scope.
  EXPECT_FALSE(fs_.check_url("https://example.com"));
}

TEST_F(ScopeTest, UnknownVariablesNameNothing) {
  auto checker = ScopeChecker::resolve("x", AddonScope{{ScopeEntry::path("$PICTURE/**"), ScopeEntry::path("relative/*")}, {}}, dirs_);
  // An unknown variable does not make resolve fail; its entry just matches nothing.
  ASSERT_TRUE(checker);
  EXPECT_FALSE(checker->check_path((data_ / "responses" / "body-1").string()));
  // The relative pattern must not be read as if it began at the root directory.
  EXPECT_FALSE(checker->check_path("/relative/x"));
}

}  // namespace
}  // namespace quib::permissions
