// Installing plugins: names and archives that must not reach outside the plugins directory, the
// registry's requests against a registry served on 127.0.0.1, and the installs, reinstalls and
// uninstalls with the real runtime, whose records and loaded plugins stay in step. Also the
// action and form calls that refuse or answer without a plugin.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <mutex>

#include "quib/api/api.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugins/install.hpp"
#include "quib/plugins/registry_api.hpp"
#include "runtime_fixture.hpp"
#include "support/gate.hpp"
#include "support/test_server.hpp"
#include "zip_fixture.hpp"

namespace quib::plugins {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ht = http::test_support;
using namespace std::chrono_literals;
using test_support::make_zip;
using test_support::plugin_files;
using test_support::RuntimeTest;
using test_support::ZipEntry;

// mkdtemp rewrites the six X's inside the string's own buffer, so the returned pattern is by then
// the name of the new directory. Each caller removes it at the end.
fs::path temp_dir(std::string_view tag) {
  std::string pattern = "/tmp/quib-" + std::string(tag) + "-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// Every file below `dir`, relative, in order.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> files;
  // A directory that does not exist sets ec and gives an empty list instead of an exception,
  // because the iterator's constructor reports through it.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no defined order, and the callers compare the whole list with an exact
  // one.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(InstallNames, OnlyPlainRelativeNamesInstall) {
  struct Case {
    std::string name;
    // The path the name installs under, or nullopt when it must be refused.
    std::optional<std::string> path;
  };
  // A scoped name keeps its slash and so lies two levels deep. Refused are the empty name, dot
  // components, absolute paths and the empty components of "a//b" and "a/". The colon and the
  // backslash are refused too, although a POSIX file name may hold them, since elsewhere they mean
  // a drive and a separator.
  const std::vector<Case> cases = {
      {"quib-plugin-x", "quib-plugin-x"}, {"@acme/faker", "@acme/faker"}, {"", std::nullopt},
      {"..", std::nullopt},  {"../x", std::nullopt},  {"a/../../x", std::nullopt}, {".", std::nullopt},
      {"/etc", std::nullopt}, {"a//b", std::nullopt}, {"a/", std::nullopt},        {"C:x", std::nullopt},
      {"a\\..\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = install::install_path_of(c.name);
    if (c.path) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(path->string(), *c.path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().kind(), ErrorKind::PluginErr);
    }
  }
  EXPECT_EQ(install::install_path_of("../x").error().message(),
            R"(Plugin error: Invalid plugin name "../x": it must be a relative path of plain names)");
  // The digest comes as lower-case hex. The upper-case checksum in the reinstall test below is
  // refused only because the comparison is made against this form.
  EXPECT_EQ(install::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PluginArchives, UnpackOnlyInsideTheirDirectory) {
  const fs::path root = temp_dir("archives");
  struct Case {
    std::string label;
    std::string bytes;
    std::optional<std::string> error;  // none: unpacks
  };
  // The first archive covers three ways of naming entries: a directory entry of its own, a file
  // whose parent "lib/a" has no entry, and a leading "./", which vanishes so that "./c.js" lands
  // as "c.js". In the link case the refusal falls on the symlink itself, so "link/passwd" is never
  // written through it. A repeated name is an error, not an overwrite.
  const std::vector<Case> cases = {
      {"plugin", make_zip({{"package.json", "{}"}, {"lib/", "", ZipEntry::Directory}, {"lib/a/b.js", "b"},
                           {"./c.js", "c"}}),
       std::nullopt},
      {"parent", make_zip({{"ok.js", "x"}, {"../escape.js", "x"}}),
       R"(zip error: entry "../escape.js" leads outside the plugin directory)"},
      {"nested parent", make_zip({{"a/../../escape.js", "x"}}),
       R"(zip error: entry "a/../../escape.js" leads outside the plugin directory)"},
      {"absolute", make_zip({{"/tmp/escape.js", "x"}}),
       R"(zip error: entry "/tmp/escape.js" leads outside the plugin directory)"},
      {"drive", make_zip({{"C:/escape.js", "x"}}), R"(zip error: entry "C:/escape.js" leads outside the plugin directory)"},
      // The writer turns the separator into "/"; either way the entry stays out.
      {"backslash", make_zip({{"..\\escape.js", "x"}}),
       R"(zip error: entry "../escape.js" leads outside the plugin directory)"},
      {"link", make_zip({{"link", "/etc", ZipEntry::Symlink}, {"link/passwd", "x"}}),
       R"(zip error: entry "link" is not a file or a directory)"},
      {"twice", make_zip({{"a.js", "1"}, {"a.js", "2"}}), R"(zip error: cannot write "a.js": File exists)"},
      {"empty", "", "zip error: invalid Zip archive: the archive is empty"},
      {"not a zip", "hello, this is not a zip archive at all", std::nullopt},  // checked below
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a parent directory of its own, so the listing at the end of the loop sees
    // only what this one archive produced. The test creates that parent but leaves "plugin" itself
    // to the extraction.
    const fs::path into = root / ("case" + std::to_string(n++)) / "plugin";
    fs::create_directories(into.parent_path());
    auto unpacked = install::extract_plugin_archive(c.bytes, into);
    // Has to come before the check for a missing error: this case also carries nullopt, which
    // would otherwise be read as "unpacks". Only the start of the message is compared.
    if (c.label == "not a zip") {
      ASSERT_FALSE(unpacked);
      EXPECT_TRUE(unpacked.error().message().starts_with("zip error: invalid Zip archive")) << unpacked.error().message();
    } else if (!c.error) {
      ASSERT_TRUE(unpacked) << unpacked.error().message();
      EXPECT_EQ(files_below(into), (std::vector<std::string>{"c.js", "lib/a/b.js", "package.json"}));
    } else {
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error().message(), *c.error);
    }
    // Nothing ever lands beside the directory.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(into.parent_path())) beside.push_back(entry.path().filename());
    // "plugin" is expected after refusals as well, even for the empty archive. A failed extraction
    // therefore leaves its directory behind, and removing it is up to the caller.
    EXPECT_EQ(beside, (std::vector<std::string>{"plugin"}));
  }
  // The target of the absolute case, which lies outside root and so escapes the listing above.
  EXPECT_FALSE(fs::exists("/tmp/escape.js"));

  // The limits: entries and decompressed bytes (a small archive of a large, repetitive file).
  install::ArchiveLimits limits;
  // Three entries against a limit of two; an archive with exactly two would still be within it.
  limits.max_entries = 2;
  EXPECT_EQ(install::extract_plugin_archive(make_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}}), root / "many", limits)
                .error()
                .message(),
            "zip error: the archive has more than 2 entries");
  // Back to the defaults, so that the entry limit of 2 plays no part in the size check.
  limits = {};
  limits.max_extracted_bytes = 1 << 20;
  // 4 << 20 is 4194304 bytes of one repeated letter, four times the limit of 1 << 20 = 1048576.
  const std::string bomb = make_zip({{"big", std::string(4 << 20, 'x')}});
  // Shows that the limit counts what comes out and not what goes in: the archive is under 65536
  // bytes, far below 1048576, and is still refused.
  EXPECT_LT(bomb.size(), 64u << 10);
  EXPECT_EQ(install::extract_plugin_archive(bomb, root / "bomb", limits).error().message(),
            "zip error: the archive unpacks to more than 1048576 bytes");
  fs::remove_all(root);
}

// On a full file system the unpacking fails with the system's reason. Needs a small file
// system mounted by whoever runs it (QUIB_SMALL_DISK_DIR, e.g. a 1 MiB tmpfs); skipped otherwise.
TEST(PluginArchives, AFullDiskFailsTheUnpacking) {
  const char* small = std::getenv("QUIB_SMALL_DISK_DIR");
  if (!small) GTEST_SKIP() << "QUIB_SMALL_DISK_DIR is not set";
  const fs::path into = fs::path(small) / "plugin";
  // The 4 MiB file has to be larger than the space left on the mounted file system, or the
  // unpacking succeeds and the test fails.
  auto unpacked = install::extract_plugin_archive(make_zip({{"big.js", std::string(4 << 20, 'x')}}), into);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message(), R"(zip error: cannot write "big.js": No space left on device)");
  // Takes away what was written before the disk filled up, so that a later run on the same mount
  // finds the space again.
  fs::remove_all(into);
}

// A plugin registry on 127.0.0.1 under /api/v1/plugins: versions published with their archives,
// an update answer, and every request kept.
// A form-encoded value as the registry reads it ("+" a space, "%XX" a byte).
std::string form_decoded(std::string_view text) {
  // Decodes in one pass: "2.0.0+beta" becomes "2.0.0 beta" and "%C3" becomes the single byte 0xC3.
  // A "%" with fewer than two characters after it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own increment then steps over the "%".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Serves lookups, downloads, searches and update checks from what the test has published. The test
// changes that state while the server's handler reads it, so both sides take mutex_. Lookups can
// also be held at a gate or delayed, which lets a test decide how concurrent installs overlap.
class Registry {
 public:
  // The handler captures this, which is sound because server_ is the last member: everything
  // answer() uses is constructed before the server and destroyed after it.
  Registry() : server_([this](const ht::Request& request) { return answer(request); }) {}
  // Runs before any member is destroyed, so a lookup still held at the gate is let go while the
  // server and the state it reads exist.
  ~Registry() { lookups_gate_.open(); }

  std::string base() const { return server_.url("/api/v1/plugins"); }
  std::vector<ht::Request> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }

  // The newest published version is the registry's choice when none is asked for.
  void publish(const std::string& name, const std::string& version, std::string archive,
               std::optional<std::string> checksum = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Computed before the archive is moved from in the next line. A caller that passes its own
    // checksum can publish one that does not match the bytes.
    const std::string sum = checksum.value_or(install::sha256_hex(archive));
    // Keeps the archive first and its checksum second. Publishing the same version again replaces
    // both.
    versions_[name][version] = {std::move(archive), sum};
    // The latest version is the one published last, not the highest number: 2.0.0 followed by
    // 1.0.0 would leave 1.0.0 as the choice.
    latest_[name] = version;
  }
  void answer_updates(ht::Response response) {
    std::lock_guard lock(mutex_);
    updates_ = std::move(response);
  }
  void delay_lookups(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // Takes effect for lookups that find their version; downloads, searches, update checks and 404
    // answers are not delayed.
    lookup_delay_ = delay;
  }
  // Version lookups wait here while it is closed, as at a registry that does not answer.
  ht::Gate& lookups_gate() { return lookups_gate_; }
  // (start, end) of each version lookup and download, in arrival order.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Two keys are chosen for the parsing checks: "extra" is one the reader must drop, and
  // "description" is absent, so it must come back as null. The id contains the version, which lets
  // a test tell whether a reinstall kept the first record's id.
  static codec::Json record(const std::string& name, const std::string& version, const std::string& checksum) {
    return {{"id", "pv_" + name + "_" + version}, {"version", version}, {"url", "https://plugins.test/" + name},
            {"name", name}, {"displayName", name}, {"checksum", checksum}, {"yanked", false},
            {"extra", "ignored"}};
  }

 private:
  // Strips the prefix, splits the path from the query and then picks the answer by path. Whatever
  // is neither a search nor an update check is taken as a plugin name, with "/download" behind it
  // when the archive is wanted.
  ht::Response answer(const ht::Request& request) {
    constexpr std::string_view kPrefix = "/api/v1/plugins";
    std::string target = request.target;
    if (!target.starts_with(kPrefix)) return ht::reply("no", 404);
    target = target.substr(kPrefix.size());
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    // Passed before the mutex is taken. A lookup waiting here with the lock held would block
    // publish() and every other request until the gate opened. Downloads, searches and update
    // checks go by without stopping.
    if (!path.ends_with("/download") && path != "/search" && path != "/updates") lookups_gate_.pass();
    std::lock_guard lock(mutex_);
    log_.emplace_back(std::chrono::steady_clock::now(), request.target);
    if (path == "/search") return ht::reply(R"({"plugins":[)" + record("a", "1", "c").dump() + "]}");
    if (path == "/updates") return updates_;
    const bool download = path.ends_with("/download");
    // Drops the leading slash and, for a download, the 9 characters of "/download":
    // "/quib-plugin-reg/download" has 25 characters, and 25 - 1 - 9 leaves the 15 of
    // "quib-plugin-reg".
    const std::string name = path.substr(1, download ? path.size() - 1 - 9 : std::string::npos);
    auto found = versions_.find(name);
    if (found == versions_.end()) return ht::reply(R"({"error":"not found"})", 404, {{"Content-Type", "application/json"}});
    // operator[] adds nothing here, since the name was found in versions_ and publish() fills both
    // maps together.
    std::string version = latest_[name];
    // 8 is the length of "version=". All that follows is taken as the value, so the version has to
    // be the query's only parameter.
    if (query.starts_with("version=")) version = form_decoded(query.substr(8));
    auto published = found->second.find(version);
    if (published == found->second.end()) return ht::reply("{}", 404);
    if (download) return ht::reply(published->second.first);
    // The checksum travels with the lookup and not with the download, so the installer has to keep
    // it from one request to the next.
    ht::Response r = ht::reply(record(name, version, published->second.second).dump());
    r.delay = lookup_delay_;
    return r;
  }

  // Mutable so that log() can lock it while const.
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> versions_;
  std::map<std::string, std::string> latest_;
  ht::Response updates_ = ht::reply(R"({"plugins":[]})");
  std::chrono::milliseconds lookup_delay_{0};
  ht::Gate lookups_gate_;
  // The time is taken after the gate, so a held lookup enters the log when it is let through.
  // Search and update requests are in it as well.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> log_;
  // Has to stay last: the handler may run as soon as this is constructed and uses the members
  // above.
  ht::Server server_;
};

// The version given here is the one the User-Agent check looks for. EXPECT is used because gtest's
// fatal assertions only compile in functions returning void.
quib::api::ApiClient client() {
  auto built = quib::api::api_client(false, "1.2.3");
  EXPECT_TRUE(built);
  return std::move(*built);
}

TEST(RegistryRequests, SearchUpdatesAndUrls) {
  Registry registry;
  const auto api = client();
  // The query is one form-encoded value; the reply is read whatever the status, extra keys
  // dropped and missing optional ones null.
  auto found = api::search_plugins(api, registry.base(), "a b&c \xC3\xA9");
  ASSERT_TRUE(found) << found.error().message();
  // The space becomes "+", "&" becomes %26 so that it does not start another parameter, and the
  // two UTF-8 bytes of the accented letter become %C3%A9.
  EXPECT_EQ(registry.targets().back(), "/api/v1/plugins/search?query=a+b%26c+%C3%A9");
  EXPECT_EQ(registry.requests().back().header("Accept"), "application/json");
  EXPECT_TRUE(registry.requests().back().header("User-Agent").starts_with("Quib/1.2.3 ")) << registry.requests().back().header("User-Agent");
  ASSERT_EQ(found->plugins.size(), 1u);
  // Written back to JSON so that a key that is null can be told from one that is not there at all.
  const codec::Json written = serialize_plugin_search_response_to_value(*found)["plugins"][0];
  EXPECT_EQ(written["description"], nullptr);
  EXPECT_FALSE(written.contains("extra"));
  // An empty query is still sent as a parameter with an empty value.
  ASSERT_TRUE(api::search_plugins(api, registry.base(), ""));
  EXPECT_EQ(registry.targets().back(), "/api/v1/plugins/search?query=");

  // The update check posts the registry plugins' names and versions from their package.json.
  const fs::path dir = temp_dir("updates");
  fs::create_directories(dir / "r");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // update check reads it.
  std::ofstream(dir / "r" / "package.json") << R"({"name":"quib-plugin-r","version":"1.0.0"})";
  models::Plugin from_registry;
  from_registry.directory = (dir / "r").string();
  from_registry.source = models::PluginSource::Registry;
  // Shares the directory of from_registry, with its readable package.json, so the source alone can
  // keep it out of the request.
  models::Plugin local = from_registry;
  local.source = models::PluginSource::Filesystem;
  // Has the right source but a directory that does not exist. Such a plugin is left out, and the
  // check goes on with the others.
  models::Plugin unreadable = from_registry;
  unreadable.directory = (dir / "gone").string();
  registry.answer_updates(ht::reply(R"({"plugins":[{"name":"quib-plugin-r","version":"2.0.0"}]})"));
  auto updates = api::check_plugin_updates(api, registry.base(), {from_registry, local, unreadable});
  ASSERT_TRUE(updates) << updates.error().message();
  EXPECT_EQ(updates->plugins, (std::vector<PluginNameVersion>{{"quib-plugin-r", "2.0.0"}}));
  EXPECT_EQ(registry.requests().back().method, "POST");
  // One entry for three plugins: the local one and the unreadable one are both missing from the
  // body.
  EXPECT_EQ(registry.requests().back().body, R"({"plugins":[{"name":"quib-plugin-r","version":"1.0.0"}]})");
  registry.answer_updates(ht::reply("down", 503));
  // Unlike the search, the update check looks at the status. The request also goes out with no
  // plugins to ask about, or there would be no 503 to report.
  EXPECT_EQ(api::check_plugin_updates(api, registry.base(), {}).error().message(),
            "API Error: 503 Service Unavailable response to " + registry.base() + "/updates");
  registry.answer_updates(ht::reply("not json"));
  auto garbled = api::check_plugin_updates(api, registry.base(), {});
  ASSERT_FALSE(garbled);
  // A body that does not parse is reported under the same prefix as a failed request; only that
  // prefix is compared.
  EXPECT_TRUE(garbled.error().message().starts_with("Failed to send request: ")) << garbled.error().message();
  fs::remove_all(dir);

  // Only https, or plain http on this machine.
  EXPECT_TRUE(api::plugin_api_url("https://api.quib.app/api/v1/plugins", "/x"));
  // The message shows the joined address, so the check is made on the base and the path together.
  EXPECT_EQ(api::plugin_api_url("http://plugins.example/api/v1/plugins", "/x").error().message(),
            "Plugin error: The plugin registry must be reached over https: http://plugins.example/api/v1/plugins/x");
  // The kind tells a refusal by the https rule from a connection that was tried and failed.
  EXPECT_EQ(api::get_plugin_version(api, "http://plugins.example/api/v1/plugins", "x", std::nullopt).error().kind(),
            ErrorKind::PluginErr);
}

// Joins the runtime fixture with a registry of its own. The tests look at an install from three
// sides: the stored records, the plugins the manager has loaded, and what a template function
// answers, which shows the version actually running.
class InstallTest : public RuntimeTest {
 protected:
  // Waits for the install to finish. Tests that need installs to overlap spawn the coroutine
  // themselves instead.
  std::expected<PluginVersion, Error> install(const std::string& name, std::optional<std::string> version = std::nullopt) {
    return run(install::download_and_install(*manager_, databases_->query_manager, api_, registry_.base(),
                                             PluginContext::new_default(), name, std::move(version)));
  }
  std::vector<models::Plugin> records() {
    auto db = databases_->query_manager.connect();
    EXPECT_TRUE(db);
    auto all = models::list_plugins(*db);
    EXPECT_TRUE(all);
    std::vector<models::Plugin> out;
    for (auto& p : *all) {
      // Bundled plugins are left out, so the counts in the tests cover just what they installed.
      if (p.source != models::PluginSource::Bundled) out.push_back(std::move(p));
    }
    return out;
  }
  std::string call(const std::string& function) {
    auto value = run(manager_->call_template_function(PluginContext::new_default(), function, {}, RenderPurpose::Send));
    // A failure becomes part of the returned text, so a failed comparison prints the reason.
    return value ? *value : "error: " + value.error();
  }
  // Compares the directory as an exact string. One means a reinstall did not leave the earlier
  // plugin loaded beside the new one; zero means nothing is loaded from there.
  std::size_t handles_of(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& plugin : manager_->plugins()) n += plugin.dir() == dir;
    return n;
  }

  Registry registry_;
  quib::api::ApiClient api_ = client();
  // The program's threads for outside work, as the manager is handed them.
  asio::thread_pool outside_{8};
  ManagerConfig config_with_outside() {
    auto c = config();
    // Runs the blocking work on a thread of outside_ while the calling coroutine is suspended, so
    // the caller's own thread is free in the meantime.
    c.outside = [this](std::move_only_function<void()> work) -> asio::awaitable<void> {
      auto running = asio::co_spawn(
          outside_, [work = std::move(work)]() mutable -> asio::awaitable<void> {
            work();
            co_return;
          },
          asio::use_awaitable);
      // With use_awaitable the work starts only at this co_await. An exception thrown by it comes
      // out here, in the caller.
      co_await std::move(running);
    };
    return c;
  }
};

// Installs waiting on a registry that does not answer hold no thread of the blocking pool: with
// more of them waiting than it has threads, its work goes on; once the registry answers, each
// installs.
TEST_F(InstallTest, InstallsWaitingOnTheRegistryHoldNoBlockingThread) {
  // Needs the configuration with outside threads; the other tests use the default start.
  ASSERT_TRUE(start(config_with_outside())) << "the manager did not start";
  constexpr int kInstalls = 3;  // the blocking pool has 2 threads
  for (int i = 0; i < kInstalls; ++i) {
    const std::string name = "quib-plugin-held-" + std::to_string(i);
    registry_.publish(name, "1.0.0", make_zip(plugin_files(name, "1.0.0", "held")));
  }
  // Closed before the first install is spawned, so that no lookup can slip through.
  registry_.lookups_gate().close();
  std::vector<std::future<std::expected<PluginVersion, Error>>> installs;
  for (int i = 0; i < kInstalls; ++i) {
    installs.push_back(asio::co_spawn(context_,
                                      install::download_and_install(*manager_, databases_->query_manager, api_,
                                                                    registry_.base(), PluginContext::new_default(),
                                                                    "quib-plugin-held-" + std::to_string(i), std::nullopt),
                                      asio::use_future));
  }
  // Waits until all three lookups are at the gate at the same time. Only then does a free pool
  // prove anything: with 2 threads, three installs each holding one would have left none.
  const bool all_held = registry_.lookups_gate().wait_for_held(kInstalls);
  std::promise<void> ran;
  asio::post(blocking_, [&] { ran.set_value(); });
  // The posted job needs a thread of the pool. If the installs held them, it would not run while
  // the gate is closed, and the wait would end after 30 seconds instead of hanging.
  const bool pool_free = ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opened before the results are checked, so the installs can go on whatever was found.
  registry_.lookups_gate().open();
  EXPECT_TRUE(all_held) << registry_.lookups_gate().held() << " installs reached the registry";
  EXPECT_TRUE(pool_free) << "the blocking pool waited for the registry";
  for (auto& install : installs) {
    // A bounded wait first, because get() on an install that never ends would block the whole run.
    ASSERT_EQ(install.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto installed = install.get();
    EXPECT_TRUE(installed) << installed.error().message();
  }
  EXPECT_EQ(records().size(), static_cast<std::size_t>(kInstalls));
}

TEST_F(InstallTest, InstallsReinstallsAndKeepsTheWorkingPluginOnFailure) {
  start_default();
  const std::string name = "quib-plugin-reg";
  const fs::path installed = dir_ / "installed-plugins" / name;
  auto v1 = plugin_files(name, "1.0.0", "reg");
  // Present in 1.0.0 only, so a reinstall that merely wrote over the old files would leave it
  // behind.
  v1.push_back({"old.txt", "only in 1.0.0"});
  registry_.publish(name, "1.0.0", make_zip(v1));

  // Without a version the registry chooses; the download asks for the version it chose.
  auto first = install(name);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->version, "1.0.0");
  // Exactly two requests: a lookup without a version, then a download that names the one found. A
  // version published in between could not slip in under the checksum already fetched.
  EXPECT_EQ(registry_.targets(), (std::vector<std::string>{"/api/v1/plugins/quib-plugin-reg",
                                                            "/api/v1/plugins/quib-plugin-reg/download?version=1.0.0"}));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "pv_quib-plugin-reg_1.0.0");
  EXPECT_EQ(stored[0].directory, installed.string());
  EXPECT_EQ(stored[0].source, models::PluginSource::Registry);
  EXPECT_EQ(stored[0].url, "https://plugins.test/quib-plugin-reg");
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_TRUE(stored[0].checked_at);
  EXPECT_EQ(call("reg.version"), "1.0.0");

  // A reinstall replaces the whole directory and keeps the one record.
  registry_.publish(name, "2.0.0 beta", make_zip(plugin_files(name, "2.0.0 beta", "reg")));
  ASSERT_TRUE(install(name, "2.0.0 beta"));
  // Index 2 is the second install's lookup, after the two requests of the first. The space in the
  // version tests that it is form-encoded.
  EXPECT_EQ(registry_.targets()[2], "/api/v1/plugins/quib-plugin-reg?version=2.0.0+beta");
  EXPECT_EQ(files_below(installed), (std::vector<std::string>{"index.js", "package.json"}));
  stored = records();
  ASSERT_EQ(stored.size(), 1u);
  // The id still says 1.0.0 although 2.0.0 beta is installed: the record is updated under its
  // first id, not replaced by the registry's new one.
  EXPECT_EQ(stored[0].id, "pv_quib-plugin-reg_1.0.0");
  EXPECT_EQ(call("reg.version"), "2.0.0 beta");
  EXPECT_EQ(handles_of(installed.string()), 1u);

  // A wrong checksum (an upper-case one too), an archive that reaches outside, and a plugin that
  // does not load: each leaves the working installation as it was.
  const std::string archive3 = make_zip(plugin_files(name, "3.0.0", "reg"));
  std::string upper = install::sha256_hex(archive3);
  // The cast matters, since toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The right digest in the wrong case, which shows that the comparison is exact.
  registry_.publish(name, "3.0.0", archive3, upper);
  EXPECT_EQ(install(name, "3.0.0").error().message(),
            fmt::format("Plugin error: Checksum mismatch {}b {} != {}", archive3.size(), install::sha256_hex(archive3), upper));
  auto slip = plugin_files(name, "4.0.0", "reg");
  // Two levels up from a directory inside installed-plugins is dir_ itself, which is where the
  // check below looks for the file.
  slip.push_back({"../../escaped.txt", "x"});
  registry_.publish(name, "4.0.0", make_zip(slip));
  EXPECT_EQ(install(name, "4.0.0").error().message(),
            R"(zip error: entry "../../escaped.txt" leads outside the plugin directory)");
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
  // Passes the checksum and the unpacking and fails only at loading, because there is no
  // package.json. This is the latest of the three failures.
  registry_.publish(name, "5.0.0", make_zip({{"index.js", "module.exports.plugin = {};"}}));
  EXPECT_EQ(install(name, "5.0.0").error().message(),
            "IO error: " + (installed / "package.json").string() + ": No such file or directory");
  // The 5.0.0 archive held index.js alone, so the package.json found here belongs to the version
  // installed before.
  EXPECT_EQ(files_below(installed), (std::vector<std::string>{"index.js", "package.json"}));
  // The earlier plugin is also loaded and answering, not just present on disk.
  EXPECT_EQ(call("reg.version"), "2.0.0 beta");
  EXPECT_EQ(records().size(), 1u);
  // Nothing is left beside the installed plugins.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{name}));

  // What a killed install leaves beside the plugin goes with the next install.
  fs::create_directories(installed.parent_path() / ".quib-plugin-reg-new-0badf00d" / "lib");
  fs::create_directories(installed.parent_path() / ".quib-plugin-reg-previous-0badf00d");
  ASSERT_TRUE(install(name, "2.0.0 beta"));
  names.clear();
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{name}));

  // Refused before anything is asked or removed.
  const auto asked = registry_.targets().size();
  EXPECT_EQ(install("../x").error().kind(), ErrorKind::PluginErr);
  EXPECT_EQ(registry_.targets().size(), asked);
  EXPECT_EQ(install("nope").error().message(),
            "API Error: 404 Not Found response to " + registry_.base() + "/nope");
  EXPECT_FALSE(fs::exists(dir_ / "installed-plugins" / "nope"));
}

TEST_F(InstallTest, InstallsOfOnePluginTakeTurns) {
  start_default();
  const std::string name = "quib-plugin-turns";
  registry_.publish(name, "1.0.0", make_zip(plugin_files(name, "1.0.0", "turns")));
  // Makes the overlap visible. Without turns, the second lookup would arrive during the first
  // one's 300 ms and the log would read lookup, lookup, download, download.
  registry_.delay_lookups(300ms);
  // Both are spawned before either is waited for, and both name the same plugin. Installs of
  // different plugins do overlap, as the test with the gate shows.
  auto one = asio::co_spawn(context_, install::download_and_install(*manager_, databases_->query_manager, api_,
                                                                    registry_.base(), PluginContext::new_default(),
                                                                    name, std::nullopt),
                            asio::use_future);
  auto two = asio::co_spawn(context_, install::download_and_install(*manager_, databases_->query_manager, api_,
                                                                    registry_.base(), PluginContext::new_default(),
                                                                    name, std::nullopt),
                            asio::use_future);
  ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(two.get());
  // lookup, download, lookup, download: the second install began after the first had its archive.
  std::vector<std::string> order;
  for (const auto& [at, target] : registry_.log()) order.push_back(target.ends_with("/download?version=1.0.0") ? "download" : "lookup");
  EXPECT_EQ(order, (std::vector<std::string>{"lookup", "download", "lookup", "download"}));
  // The second install finds the first one's record and updates it, and it replaces the loaded
  // plugin instead of adding another.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(handles_of((dir_ / "installed-plugins" / name).string()), 1u);
}

TEST_F(InstallTest, LocalInstallsAndUninstallsKeepRecordsAndPluginsInStep) {
  start_default();
  const PluginContext context = PluginContext::new_default();
  const models::UpdateSource source = models::UpdateSourceWindow{"main_0"};
  write_file("local/package.json", R"({"name":"quib-plugin-local","version":"1.0.0"})");
  write_file("local/index.js", "module.exports.plugin = { templateFunctions: [{ name: 'local.hi', args: [], onRender: () => 'hi' }] };\n");
  const std::string local = (dir_ / "local").string();
  auto first = run(install::install_from_directory(*manager_, databases_->query_manager, context, local, source));
  ASSERT_TRUE(first) << first.error().message();
  // Installing the same directory again gives the same id. The plugin is loaded from where it
  // lies, which is why handles_of is asked about local and not about a copy.
  auto second = run(install::install_from_directory(*manager_, databases_->query_manager, context, local, source));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(handles_of(local), 1u);
  EXPECT_EQ(call("local.hi"), "hi");

  // No package.json: the error, and the directory recorded all the same, enabled, for the next
  // start or reload; its uninstall finds nothing loaded and deletes the record.
  fs::create_directories(dir_ / "bare");
  const std::string bare = (dir_ / "bare").string();
  EXPECT_EQ(run(install::install_from_directory(*manager_, databases_->query_manager, context, bare, source))
                .error()
                .message(),
            "IO error: " + bare + "/package.json: No such file or directory");
  auto kept = records();
  ASSERT_EQ(kept.size(), 2u);
  // Does not rely on the order in which the records are listed.
  const models::Plugin recorded = kept[0].directory == bare ? kept[0] : kept[1];
  EXPECT_EQ(recorded.directory, bare);
  EXPECT_TRUE(recorded.enabled);
  EXPECT_EQ(recorded.source, models::PluginSource::Filesystem);
  EXPECT_EQ(handles_of(bare), 0u);
  ASSERT_TRUE(run(install::uninstall(*manager_, databases_->query_manager, context, recorded.id, source)));
  EXPECT_EQ(records().size(), 1u);

  // A plugin that does not stop keeps its record, and keeps working; one that does is gone with
  // its record, and its files stay.
  write_file("stuck/package.json", R"({"name":"quib-plugin-stuck","version":"1.0.0"})");
  // dispose() returns a promise that never settles, so the uninstall has to run into its limit of
  // 4 seconds, and this test takes at least that long.
  write_file("stuck/index.js", "module.exports.plugin = { dispose: () => new Promise(() => {}),\n"
                               "  templateFunctions: [{ name: 'stuck.hi', args: [], onRender: () => 'still here' }] };\n");
  auto stuck = run(install::install_from_directory(*manager_, databases_->query_manager, context, (dir_ / "stuck").string(), source));
  ASSERT_TRUE(stuck) << stuck.error().message();
  EXPECT_EQ(run(install::uninstall(*manager_, databases_->query_manager, context, stuck->id, source)).error().message(),
            "Plugin error: Plugin quib-plugin-stuck did not finish dispose() within 4s");
  // The local plugin and the stuck one; the record of the bare directory is already gone.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(handles_of(stuck->directory), 1u);
  EXPECT_EQ(call("stuck.hi"), "still here");

  auto removed = run(install::uninstall(*manager_, databases_->query_manager, context, first->id, source));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->directory, local);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(handles_of(local), 0u);
  // Uninstalling a local plugin deletes its record and unloads it but leaves the user's directory
  // alone.
  EXPECT_TRUE(fs::exists(dir_ / "local" / "index.js"));
  auto unknown = run(install::uninstall(*manager_, databases_->query_manager, context, "pg_nope", source));
  ASSERT_FALSE(unknown);
  // An unknown id fails at the database lookup, before any plugin is involved.
  EXPECT_EQ(unknown.error().kind(), ErrorKind::DbErr);
}

TEST_F(InstallTest, ActionsAndFormsThatNoPluginAnswers) {
  start_default();
  const PluginContext context = PluginContext::create("main_0", std::nullopt);
  // A disabled plugin's actions do not run; an unknown one is not found.
  write_file("off/package.json", R"({"name":"off-plugin","version":"1.0.0"})");
  // A record with nothing but its directory set counts as disabled, which the error below
  // confirms. Adding it succeeds although the directory has no index.js, and it can still be found
  // by directory.
  models::Plugin off;
  off.directory = (dir_ / "off").string();
  ASSERT_TRUE(run(manager_->add_plugin_by_dir(context, off)));
  const auto disabled = manager_->get_plugin_by_dir(off.directory);
  ASSERT_TRUE(disabled);
  const InternalEventPayload call = make_payload(payload::CallFolderActionRequest{{0, disabled->ref_id(), {}}});
  EXPECT_EQ(run(manager_->call_action(context, disabled->ref_id(), call)).error().message(),
            "Plugin error: Plugin off-plugin is disabled");
  // The payload still names the disabled plugin; the error follows the id passed as the argument,
  // so that is what selects the plugin.
  EXPECT_EQ(run(manager_->call_action(context, "Xy12z", call)).error().message(), "Plugin not found: Xy12z");

  // The core's own function and scheme are answered without a plugin; aliases are not names.
  auto secure = run(manager_->get_template_function_config(context, "rq_1", "secure", {}));
  ASSERT_TRUE(secure) << secure.error().message();
  EXPECT_EQ(secure->plugin_ref_id, "__NATIVE__");
  EXPECT_EQ(secure->function.name, "secure");
  // A plugin is looked up for a name the core does not answer itself, and the error repeats the
  // name as it was asked.
  EXPECT_EQ(run(manager_->get_template_function_config(context, "rq_1", "keyring", {})).error().message(),
            "Plugin not found: keyring");
  auto none = run(manager_->get_http_authentication_config(context, "rq_1", "none", {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (GetHttpAuthenticationConfigResponse{{}, "auth-none", std::nullopt}));
  // The scheme's name is matched with its case: "none" is the core's, while "None" is searched for
  // among the plugins and not found.
  EXPECT_EQ(run(manager_->get_http_authentication_config(context, "rq_1", "None", {})).error().message(),
            "Plugin not found: None");
  // A plugin's scheme: its form, from the plugin that was asked.
  auto token = run(manager_->get_http_authentication_config(context, "rq_1", "test-token", {}));
  ASSERT_TRUE(token) << token.error().message();
  // The id is compared with that of the plugin loaded from the fixture directory, so the form is
  // known to come from there and not from the core.
  EXPECT_EQ(token->plugin_ref_id, manager_->get_plugin_by_dir(test_support::fixture_plugin("auth-header"))->ref_id());
  EXPECT_EQ(token->args.size(), 2u);
  // Pinned to a literal, so any change in how the id is derived from the model's id shows up here.
  EXPECT_EQ(form_context_id("rq_1"), "05f56e0b30504c5f02dbc53074bd1b95");
}

}  // namespace
}  // namespace quib::plugins
