// The generated catalogue and grants against the counts and exceptions they must show.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quib/permissions/catalogue.hpp"

namespace quib::permissions {
namespace {

using Words = std::vector<std::string>;

// Built once and kept for the whole run, so references handed out by entry() stay valid. The call
// is qualified because the local variable's name already hides the function inside its own
// initialiser.
const Catalogue& the_catalogue() {
  static const Catalogue catalogue = permissions::catalogue();
  return catalogue;
}

// at() throws for an unknown add-on or identifier, so a misspelt name fails the test instead of
// adding an empty record.
const PermissionEntry& entry(std::string_view addon, std::string_view identifier) {
  return the_catalogue().at(std::string(addon)).permissions.at(std::string(identifier));
}

// Takes any map and keeps its iteration order, which lets the tests compare the order of keys as
// well as their presence.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Drops whether an entry is a path or a URL; the json() checks in ScopedPermissions cover that
// difference.
std::vector<std::string> patterns(const std::vector<ScopeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.pattern);
  return out;
}

TEST(Catalogue, EachManifestHasItsCounts) {
  struct Case {
    std::string addon;
    std::size_t permissions;
    std::size_t default_references;
    std::size_t sets;
  };
  // The fs row follows from its tables: 27 commands make 54 permissions, the web view adds 2, the
  // operation groups and the bare "scope" add 7, and 25 directory words at three depths add 75,
  // which gives 138. Its sets are 25 words times 6 kinds plus 3 others, which gives 153.
  const Case cases[] = {
      {"clipboard-manager", 12, 0, 0}, {"core", 0, 9, 0},          {"core:app", 30, 8, 0},
      {"core:event", 8, 4, 0},         {"core:image", 10, 5, 0},   {"core:menu", 44, 22, 0},
      {"core:path", 16, 8, 0},         {"core:resources", 2, 1, 0}, {"core:tray", 24, 12, 0},
      {"core:webview", 36, 4, 0},      {"core:window", 156, 28, 0}, {"deep-link", 8, 1, 0},
      {"dialog", 10, 3, 0},            {"fs", 138, 3, 153},         {"log", 2, 1, 0},
      {"opener", 7, 3, 0},             {"os", 16, 7, 0},            {"quib-fonts", 2, 1, 0},
      {"quib-mac-window", 4, 2, 0},    {"shell", 10, 1, 0},         {"updater", 8, 4, 0},
  };
  // With the size fixed first, an add-on that is added to the catalogue without a row here is
  // noticed.
  ASSERT_EQ(the_catalogue().size(), 21u);
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addon);
    names.push_back(c.addon);
    const auto& manifest = the_catalogue().at(c.addon);
    EXPECT_EQ(manifest.permissions.size(), c.permissions);
    // This has to stop the test, because the next lines dereference default_set.
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->permissions.size(), c.default_references);
    EXPECT_EQ(manifest.permission_sets.size(), c.sets);
    // The default set lives in its own member and must not appear a second time among the named
    // sets.
    EXPECT_FALSE(manifest.permission_sets.contains("default"));
    EXPECT_FALSE(manifest.global_scope_schema);
  }
  // The catalogue's own order is byte order: "core" before "core:app", "quib-" before "shell".
  EXPECT_EQ(keys(the_catalogue()), names);
}

TEST(Catalogue, EveryRecordFollowsTheCommonForm) {
  // Counts the permissions whose first allowed command gives them their own name; the total is
  // compared with the sum per group at the end.
  std::size_t command_pairs = 0;
  for (const auto& [addon, manifest] : the_catalogue()) {
    SCOPED_TRACE(addon);
    EXPECT_EQ(manifest.default_set->description, "");
    for (const auto& [id, set] : manifest.permission_sets) {
      // The map key and the record's own identifier are stored separately, so they could drift
      // apart.
      EXPECT_EQ(set.identifier, id);
      EXPECT_EQ(set.description, "");
    }
    for (const auto& [id, permission] : manifest.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.description);
      EXPECT_FALSE(permission.version);
      // A permission without a scope holds no list at all; a list that is present but empty would
      // be a second way to say the same thing.
      EXPECT_FALSE(permission.scope_allowed && permission.scope_allowed->empty());
      EXPECT_FALSE(permission.scope_denied && permission.scope_denied->empty());
      // Every command an allow permission is named after has its deny partner, denying it alone.
      if (!permission.commands_allowed.empty() && id == allow_permission(permission.commands_allowed.front())) {
        // Only the first command decides. "allow-write-file" counts because "write_file" comes
        // before the added "open" and "write", so extra commands must be appended, never put in
        // front. "allow-ask" does not count, since its command is "message".
        ++command_pairs;
        const std::string& command = permission.commands_allowed.front();
        auto deny = manifest.permissions.find(deny_permission(command));
        // The iterator is dereferenced right after, so a missing partner has to end the test here.
        ASSERT_NE(deny, manifest.permissions.end());
        // Holds for the wider allow permissions too: "deny-write-file" denies "write_file" and
        // leaves "open" and "write" alone.
        EXPECT_EQ(deny->second.commands_denied, Words{command});
        EXPECT_TRUE(deny->second.commands_allowed.empty());
      }
    }
  }
  // 73 clipboard and core, 96 web view and window, 27 file access, 31 in the other nine.
  EXPECT_EQ(command_pairs, 73u + 96u + 27u + 31u);
}

TEST(Catalogue, PermissionsThatBreakTheNamingRule) {
  struct Case {
    std::string addon;
    std::string identifier;
    Words allowed;
    Words denied;
  };
  // The lists are compared in order. "allow-ask" and "allow-confirm" carry "message" in place of a
  // command of their own name, "read-all" is "read_dir", then the read-files list, then "watch"
  // and "unwatch", and "scope" carries no commands at all.
  const Case cases[] = {
      {"dialog", "allow-ask", {"message"}, {}},
      {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "deny-confirm", {}, {"message"}},
      {"fs", "allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
      {"fs", "deny-read-text-file-lines", {}, {"read_text_file_lines"}},
      {"fs", "allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
      {"fs", "allow-write-file", {"write_file", "open", "write"}, {}},
      {"fs", "deny-write-file", {}, {"write_file"}},
      {"fs", "read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}},
      {"fs", "read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
      {"fs",
       "read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"},
       {}},
      {"fs",
       "write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"},
       {}},
      {"fs", "scope", {}, {}},
      {"core:menu", "allow-remove", {"remove"}, {}},
      {"core:menu", "allow-remove-at", {"remove_at"}, {}},
      {"core:webview", "deny-print", {}, {"print"}},
      {"core:app", "allow-toolkit-version", {"toolkit_version"}, {}},
      {"opener", "allow-default-urls", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addon + " " + c.identifier);
    const auto& permission = entry(c.addon, c.identifier);
    EXPECT_EQ(permission.commands_allowed, c.allowed);
    EXPECT_EQ(permission.commands_denied, c.denied);
  }
  // "read-all" has 14 commands: these 11 plus "read_dir", "watch" and "unwatch".
  EXPECT_EQ(entry("fs", "read-files").commands_allowed.size(), 11u);
  EXPECT_EQ(entry("fs", "write-files").commands_allowed.size(), 9u);
  // Making directories is what sets "write-all" apart from "write-files": 10 commands against 9.
  EXPECT_FALSE(std::ranges::count(entry("fs", "write-files").commands_allowed, "mkdir"));
  // Same identifiers in different manifests are different records; the umbrella has none.
  for (const auto* addon : {"core:menu", "core:tray", "core:image"}) EXPECT_EQ(entry(addon, "allow-new").commands_allowed, Words{"new"});
  EXPECT_FALSE(the_catalogue().at("core").permissions.contains("allow-new"));
}

TEST(Catalogue, ScopedPermissions) {
  struct Case {
    std::string addon;
    std::string identifier;
    Words allowed;  // empty: absent
    Words denied;
  };
  const Case cases[] = {
      {"opener", "allow-default-urls", {"mailto:*", "tel:*", "http://*", "https://*"}, {}},
      {"fs", "scope-download-index", {"$DOWNLOAD"}, {}},
      {"fs", "scope-download", {"$DOWNLOAD", "$DOWNLOAD/*"}, {}},
      {"fs", "scope-download-recursive", {"$DOWNLOAD", "$DOWNLOAD/**"}, {}},
      {"fs", "scope-app-index", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}, {}},
      {"fs",
       "scope-app",
       {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE",
        "$APPCACHE/*", "$APPLOG", "$APPLOG/*"},
       {}},
      {"fs", "deny-webview-data-windows", {}, {"$APPLOCALDATA/EBWebView/**"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addon + " " + c.identifier);
    const auto& permission = entry(c.addon, c.identifier);
    // An absent scope is read as an empty list here, so that one comparison serves both kinds of
    // case.
    EXPECT_EQ(permission.scope_allowed ? patterns(*permission.scope_allowed) : Words{}, c.allowed);
    EXPECT_EQ(permission.scope_denied ? patterns(*permission.scope_denied) : Words{}, c.denied);
    // Tells an absent scope from an empty one, which the comparison above cannot do.
    EXPECT_EQ(!permission.scope_allowed, c.allowed.empty());
    EXPECT_EQ(!permission.scope_denied, c.denied.empty());
  }
  // The member name in the JSON comes from the kind of entry, so a URL entry stored as a path
  // would show up here.
  EXPECT_EQ(entry("opener", "allow-default-urls").scope_allowed->front().json(), R"({"url":"mailto:*"})");
  EXPECT_EQ(entry("fs", "scope-video").scope_allowed->back().json(), R"({"path":"$VIDEO/*"})");

  const auto& linux_data = entry("fs", "deny-webview-data-linux");
  EXPECT_EQ(linux_data.scope_denied->size(), 9u);
  EXPECT_EQ(linux_data.scope_denied->at(1).pattern, "$APPLOCALDATA/cookies");
  EXPECT_EQ(linux_data.platforms, std::vector<Platform>{Platform::Linux});
  EXPECT_EQ(entry("fs", "deny-webview-data-windows").platforms, std::vector<Platform>{Platform::Windows});

  std::size_t allowed_entries = 0, denied_entries = 0, with_platforms = 0;
  std::map<std::string, std::size_t> by_prefix;
  for (const auto& [id, permission] : the_catalogue().at("fs").permissions) {
    allowed_entries += permission.scope_allowed ? permission.scope_allowed->size() : 0;
    denied_entries += permission.scope_denied ? permission.scope_denied->size() : 0;
    with_platforms += permission.platforms ? 1 : 0;
    // Groups by the text before the first hyphen. The bare "scope" has no hyphen, so find gives
    // npos and the limit of 5 keeps the whole word; "allow", "scope" and "write" are all five
    // letters long.
    ++by_prefix[id.substr(0, std::min(id.find('-'), std::size_t{5}))];
  }
  // Each variable gives 2 entries at the plain depth, 1 at "-index" and 2 at "-recursive", so 5 in
  // total. The 24 directories and the 5 variables of "app" make 29, and 29 times 5 is 145.
  EXPECT_EQ(allowed_entries, 145u);
  // Nine for Linux and one for Windows.
  EXPECT_EQ(denied_entries, 10u);
  EXPECT_EQ(with_platforms, 2u);
  // The 29 denials are 27 command partners and the 2 for web view data. The 76 scopes are 25 words
  // at three depths plus the bare "scope". All five numbers add up to 138.
  EXPECT_EQ(by_prefix, (std::map<std::string, std::size_t>{{"allow", 27}, {"deny", 29}, {"read", 4}, {"scope", 76}, {"write", 2}}));
  // The web-view data pair sorts between "deny-watch" and "deny-write".
  auto& fs = the_catalogue().at("fs").permissions;
  // Byte order decides: "wa" sorts before "we", and "we" before "wr".
  EXPECT_EQ(std::next(fs.find("deny-watch"))->first, "deny-webview-data-linux");
  EXPECT_EQ(std::next(fs.find("deny-webview-data-windows"))->first, "deny-write");
}

TEST(Catalogue, FileAccessSets) {
  const auto& fs = the_catalogue().at("fs");
  const auto& sets = fs.permission_sets;
  // "allow-app-meta" comes before "allow-appcache-meta" because a hyphen sorts below any letter.
  EXPECT_EQ(sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(sets.rbegin()->first, "read-app-specific-dirs-recursive");
  struct Case {
    std::string set;
    Words references;
  };
  // One case or more per operation group: meta pairs "read-meta" with "-index" and never with the
  // plain scope, while read and write use the plain depth or "-recursive". The operation comes
  // first and the scope second.
  const Case cases[] = {
      {"allow-app-meta", {"read-meta", "scope-app-index"}},
      {"allow-app-meta-recursive", {"read-meta", "scope-app-recursive"}},
      {"allow-app-read", {"read-all", "scope-app"}},
      {"allow-download-read-recursive", {"read-all", "scope-download-recursive"}},
      {"allow-temp-write", {"write-all", "scope-temp"}},
      {"allow-video-write-recursive", {"write-all", "scope-video-recursive"}},
      {"create-app-specific-dirs", {"allow-mkdir", "scope-app-index"}},
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
      {"read-app-specific-dirs-recursive",
       {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
        "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(sets.at(c.set).permissions, c.references);
  }
  std::size_t references = 0, holding_deny = 0, holding_mkdir = 0;
  for (const auto& [id, set] : sets) {
    references += set.permissions.size();
    for (const auto& reference : set.permissions) {
      // Sets refer to permissions only, never to other sets; the default set is the exception and
      // is checked separately below.
      EXPECT_TRUE(fs.permissions.contains(reference)) << id << " names " << reference;
    }
    // any_of gives a bool, so this counts sets and not references: "deny-default" names two
    // denials but adds 1. The line for "allow-mkdir" counts references instead.
    holding_deny += std::ranges::any_of(set.permissions, [](const auto& r) { return r.starts_with("deny-"); });
    holding_mkdir += std::ranges::count(set.permissions, "allow-mkdir");
    // The generated sets use "read-meta", "read-all" and "write-all"; the narrower file groups are
    // permissions that no set refers to.
    EXPECT_FALSE(std::ranges::count(set.permissions, "write-files") || std::ranges::count(set.permissions, "read-files"));
  }
  // The 150 generated sets hold 2 references each, which makes 300, and the three others hold 2, 2
  // and 7.
  EXPECT_EQ(references, 311u);
  EXPECT_EQ(holding_deny, 1u);
  EXPECT_EQ(holding_mkdir, 1u);
  // These three names are sets, not permissions, which is why the reference check in
  // DefaultSetsKeepTheirStoredOrder skips "fs".
  EXPECT_EQ(fs.default_set->permissions,
            (Words{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  // An operation group is a permission; a set of the same name would make a reference to it
  // ambiguous.
  for (const auto* permission : {"write-all", "read-all"}) EXPECT_FALSE(sets.contains(permission));
}

TEST(Catalogue, DefaultSetsKeepTheirStoredOrder) {
  struct Case {
    std::string addon;
    Words references;
  };
  // References are a list, not a sorted map, so their order is part of the data: "dialog" has
  // message, save, open. The clipboard's default set exists but is empty, so it allows nothing by
  // itself.
  const Case cases[] = {
      {"clipboard-manager", {}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"os", {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform", "allow-version"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:webview", {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addon);
    EXPECT_EQ(the_catalogue().at(c.addon).default_set->permissions, c.references);
  }
  const auto& app = the_catalogue().at("core:app").default_set->permissions;
  EXPECT_EQ(app.at(2), "allow-toolkit-version");
  EXPECT_FALSE(std::ranges::count(app, "allow-app-show"));
  const auto& window = the_catalogue().at("core:window").default_set->permissions;
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  // The front end does call these three, but it gets them from its own grant table; the window's
  // default set does not include them.
  for (const auto* granted : {"allow-close", "allow-set-title", "allow-start-dragging"}) {
    EXPECT_FALSE(std::ranges::count(window, granted)) << granted;
  }
  // Every bare reference of a default set names a permission of its own manifest.
  for (const auto& [addon, manifest] : the_catalogue()) {
    // "core" refers to the default sets of other manifests, such as "core:path:default", and "fs"
    // refers to its own named sets, so neither names permissions directly.
    if (addon == "core" || addon == "fs") continue;
    for (const auto& reference : manifest.default_set->permissions) {
      EXPECT_TRUE(manifest.permissions.contains(reference)) << addon << " " << reference;
    }
  }
}

TEST(Catalogue, PermissionMapsAreInByteOrder) {
  // A name that is the start of another comes first, so "allow-emit" precedes "allow-emit-to"; the
  // allow half comes before the deny half.
  EXPECT_EQ(keys(the_catalogue().at("core:event").permissions),
            (Words{"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten", "deny-emit", "deny-emit-to",
                   "deny-listen", "deny-unlisten"}));
  const auto& window = the_catalogue().at("core:window").permissions;
  EXPECT_EQ(window.begin()->first, "allow-activity-name");
  EXPECT_EQ(window.rbegin()->first, "deny-unminimize");
  // The hyphen in "max-size" sorts below the "i" of "maximizable". A collation that ignores
  // punctuation would put them the other way round.
  EXPECT_EQ(std::next(window.find("allow-set-max-size"))->first, "allow-set-maximizable");
  const auto& webview = the_catalogue().at("core:webview").permissions;
  EXPECT_EQ(webview.begin()->first, "allow-clear-all-browsing-data");
  EXPECT_EQ(webview.rbegin()->first, "deny-webview-size");
  // The reference keeps the returned list alive, so both searches below run over the same vector
  // and their positions can be compared.
  const auto& updater = keys(the_catalogue().at("updater").permissions);
  EXPECT_LT(std::ranges::find(updater, "allow-download-and-install"), std::ranges::find(updater, "allow-install"));
}

TEST(Grants, TheFrontEndsCommandsAndScopes) {
  auto model = resolved_model();
  // Later lines dereference model, so the test ends here on failure and prints the error's text.
  ASSERT_TRUE(model) << model.error().message();
  // One key for each command in the grant table, 12 of them from the window rule. Listing a
  // command twice adds a grant, not a key.
  EXPECT_EQ(model->allowed_commands.size(), 35u);
  // The front end is limited by what is left out of the allowed list, not by denials.
  EXPECT_TRUE(model->denied_commands.empty());
  EXPECT_TRUE(model->command_scopes.empty());
  EXPECT_FALSE(model->app_commands_controlled);
  std::size_t grants = 0;
  for (const auto& [key, list] : model->allowed_commands) {
    SCOPED_TRACE(key);
    grants += list.size();
    for (const auto& grant : list) {
      EXPECT_TRUE(grant.context.local);
      // The size is checked with an assertion because front() on an empty list is undefined.
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows.front().pattern(), "*");
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope);
    }
    // Every granted command has its allow permission in its add-on's manifest.
    auto bar = key.find('|');
    // Skips the 7 characters of "plugin:" and stops at the bar: "plugin:window|close" gives
    // "window".
    std::string addon = key.substr(7, bar - 7);
    // Grant keys drop "core:" while the catalogue keeps it, so a name not found there, like
    // "window", is looked up again as "core:window".
    if (!the_catalogue().contains(addon)) addon = "core:" + addon;
    ASSERT_TRUE(the_catalogue().contains(addon));
    EXPECT_TRUE(the_catalogue().at(addon).permissions.contains(allow_permission(key.substr(bar + 1))));
  }
  // 35 keys plus one extra grant each for the clipboard's "read_text" and "write_text".
  EXPECT_EQ(grants, 37u);
  EXPECT_EQ(model->allowed_commands.begin()->first, "plugin:app|identifier");
  EXPECT_EQ(model->allowed_commands.rbegin()->first, "plugin:window|unmaximize");
  EXPECT_EQ(model->allowed_commands.at("plugin:clipboard-manager|write_text").size(), 2u);
  // These commands belong to add-ons in the catalogue, yet the front end has no grant for them;
  // "write_file" shows that its file access is for reading only.
  for (const auto* refused : {"plugin:os|arch", "plugin:updater|check", "plugin:dialog|message", "plugin:fs|write_file"}) {
    EXPECT_FALSE(model->allowed_commands.contains(refused)) << refused;
  }

  ASSERT_EQ(keys(model->addon_scopes), (Words{"fs", "opener"}));
  const auto& fs = model->addon_scopes.at("fs");
  EXPECT_EQ(patterns(fs.allowed), (Words{"$APPDATA", "$APPDATA/**"}));
  EXPECT_TRUE(std::ranges::count(patterns(fs.denied), "$APPDATA/db.sqlite*"));
  const auto& opener = model->addon_scopes.at("opener");
  // The URL entries are put in front of the copied path entries, and the comparison fixes that
  // order.
  EXPECT_EQ(patterns(opener.allowed), (Words{"mailto:*", "tel:*", "http://*", "https://*", "$APPDATA", "$APPDATA/**"}));
  // The opener must refuse the same private files; otherwise a file barred from reading could
  // still be handed to another program.
  EXPECT_EQ(opener.denied, fs.denied);
}

}  // namespace
}  // namespace quib::permissions
