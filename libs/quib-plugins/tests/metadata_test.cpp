// package.json reading, the error texts, and how stored plugin records become the ones to load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quib/codec/error.hpp"
#include "quib/models/error.hpp"
#include "quib/models/ids.hpp"
#include "quib/plugins/error.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/metadata.hpp"
#include "quib/plugins/plugin_handle.hpp"

namespace quib::plugins {
namespace {

namespace fs = std::filesystem;

PluginMetadata meta(std::string version, std::string name, std::string display,
                    std::optional<std::string> description = std::nullopt,
                    std::optional<std::string> homepage = std::nullopt,
                    std::optional<std::string> repository = std::nullopt) {
  return {std::move(version), std::move(name), std::move(display), std::move(description),
          std::move(homepage), std::move(repository)};
}

// Gives each test a directory of its own under /tmp, so plugin directories written by one test are
// not seen by another. gtest builds a new fixture object per test, which keeps root_ from carrying
// over.
class PackageDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. It holds a usable path only after the call has succeeded.
    char pattern[] = "/tmp/quib-packages-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes a package.json below root_ and returns its directory as text without a trailing slash.
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed out.
  std::string plugin(const std::string& name, const std::string& package_json) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "package.json") << package_json;
    return (root_ / name).string();
  }
  fs::path root_;
};

TEST_F(PackageDirs, ReadsTheSixKeys) {
  struct Case {
    std::string json;
    std::expected<PluginMetadata, std::string> read;
  };
  // Without a displayName to use, the display name comes from the name: quib-plugin-hello gives
  // hello, quib-plugin-quib-x loses both prefixes and gives x, and acme/ gives empty text. In the
  // trailing-characters row the first object ends at column 26, a space is column 27, and the
  // second object's brace is the reported 28.
  const std::vector<Case> cases = {
      {R"({"name":"quib-plugin-hello","version":"1.0.0"})", meta("1.0.0", "quib-plugin-hello", "hello")},
      {R"({"name":"@acme/quib-plugin-faker","displayName":"Faker!","version":"2","main":"x.js",
           "dependencies":{"a":"1"}})",
       meta("2", "@acme/quib-plugin-faker", "Faker!")},
      {R"({"name":"quib-plugin-quib-x","displayName":null,"version":"1"})", meta("1", "quib-plugin-quib-x", "x")},
      {R"({"name":"acme/","version":"1"})", meta("1", "acme/", "")},
      {R"({"name":"r","version":"1","repository":"https://git.test/r","homepage":"https://r.test",
           "description":"R"})",
       meta("1", "r", "r", "R", "https://r.test", "https://git.test/r")},
      {R"({"name":"r","version":"1","repository":{"type":"git","url":"https://git.test/r"}})",
       meta("1", "r", "r", std::nullopt, std::nullopt, "https://git.test/r")},
      {R"({"name":"r","version":"1","repository":{"type":"git"}})",
       std::unexpected("JSON error: data did not match any variant of untagged enum RepositoryField at line 1 column 53")},
      {R"({"name":"r"})", std::unexpected("JSON error: missing field `version` at line 1 column 11")},
      {R"({})", std::unexpected("JSON error: missing field `name` at line 1 column 1")},
      {R"({"name":"r","version":"1"} {})", std::unexpected("JSON error: trailing characters at line 1 column 28")},
  };
  // A running number keeps the directories apart (p0, p1 and so on), since several cases use the
  // same package name r.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_package_json(plugin("p" + std::to_string(n++), c.json));
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.read.error());
    }
  }
  auto missing = read_package_json((root_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "IO error: " + (root_ / "none" / "package.json").string() + ": No such file or directory");
}

TEST(PluginError, MessagesAndDebugForms) {
  struct Case {
    Error error;
    std::string message;
    std::string debug;
  };
  // The debug form shows the variant with what it holds, quoting text. An empty plugin text still
  // leaves the space after the colon. The JSON error carries no position here, because it is built
  // directly and not met while reading a text.
  const std::vector<Case> cases = {
      {Error::db(models::ModelError::model_not_found("x")), models::ModelError::model_not_found("x").message(),
       "DbErr(" + models::ModelError::model_not_found("x").debug() + ")"},
      {Error::grpc_send(nullptr), "Grpc send error: channel closed", "GrpcSendErr(SendError { .. })"},
      {Error::timeout_elapsed(), "Timeout elapsed: deadline has elapsed", "TimeoutElapsed(Elapsed(()))"},
      {Error::plugin(""), "Plugin error: ", R"(PluginErr(""))"},
      {Error::plugin_not_found("ab12C"), "Plugin not found: ab12C", R"(PluginNotFoundErr("ab12C"))"},
      {Error::auth_plugin_not_found("basic"), "Auth plugin not found: basic", R"(AuthPluginNotFound("basic"))"},
      {Error::client_not_initialized(), "Client not initialized error", "ClientNotInitializedErr"},
      {Error::unknown_event(), "Unknown event received", "UnknownEventErr"},
      {Error::json(codec::Error::missing_field("name")), "JSON error: missing field `name`",
       R"(JsonErr(Error("missing field `name`")))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(JsonPrimitives, FromJsonValues) {
  using codec::Json;
  EXPECT_EQ(json_primitive_from_value(Json(3)), primitive(3.0));
  EXPECT_EQ(json_primitive_from_value(Json(-2)), primitive(-2.0));
  EXPECT_EQ(json_primitive_from_value(Json(1.5)), primitive(1.5));
  // 2^63 is one more than the largest signed 64-bit integer and is exact as a double, so this
  // fails if unsigned numbers pass through a signed type.
  EXPECT_EQ(json_primitive_from_value(Json(9223372036854775808ULL)), primitive(9223372036854775808.0));
  EXPECT_EQ(json_primitive_from_value(Json(true)), primitive(true));
  EXPECT_EQ(json_primitive_from_value(Json(nullptr)), null_primitive());
  EXPECT_EQ(json_primitive_from_value(Json("x")), primitive("x"));
  // Arrays are refused, and the error carries the value's debug form, in which the element 1 is
  // written as Number(1).
  EXPECT_EQ(json_primitive_from_value(Json::array({1})).error(), "Unsupported JSON primitive type Array [Number(1)]");
}

TEST_F(PackageDirs, HandleIdsAreModelIdsAndNameTheDirectory) {
  const std::string dir = plugin("ids", R"({"name":"ids","version":"1"})");
  auto first = PluginHandle::create(dir, true, nullptr);
  auto second = PluginHandle::create(dir, true, nullptr);
  ASSERT_TRUE(first && second);
  const std::string id = first->ref_id();
  EXPECT_EQ(id.size(), models::kModelIdLength);
  for (char c : id) EXPECT_NE(models::kIdAlphabet.find(c), std::string_view::npos) << id;
  // Both handles come from the same directory, so an id cannot be worked out from the path or the
  // package name alone.
  EXPECT_NE(first->ref_id(), second->ref_id());
  EXPECT_EQ(plugin_name_of_dir("/opt/quib/plugins/my-plugin"), "my-plugin");
  // Backslashes count as separators too, and a trailing one does not lead to an empty name.
  EXPECT_EQ(plugin_name_of_dir("C:\\quib\\plugins\\auth\\"), "auth");
}

TEST_F(PackageDirs, MergesStoredRecordsIntoTheLoadOrder) {
  auto record = [](std::string dir, models::PluginSource source, std::string created) {
    models::Plugin p;
    p.directory = std::move(dir);
    p.source = source;
    p.enabled = true;
    auto time = codec::from_json_text<codec::DateTime>("\"" + created + "\"");
    // EXPECT_TRUE is needed because ASSERT_TRUE leaves with a bare return on failure, which does
    // not compile in a lambda that returns a value.
    EXPECT_TRUE(time);
    p.created_at = *time;
    return p;
  };
  const std::string bundled_a = plugin("bundled-a", R"({"name":"a","version":"1"})");
  const std::string local_a = plugin("local-a", R"({"name":"a","version":"2"})");
  const std::string bundled_b = plugin("bundled-b", R"({"name":"b","version":"1"})");
  const std::string gone = plugin("gone", R"({"name":"gone","version":"1"})");
  const std::string registry_c = plugin("registry-c", R"({"name":"c","version":"1"})");
  // The times are chosen so that a wrong rule changes the result. The record left out is the
  // newest of the five (5 January) and would come first if kept; local_a is older than bundled_a
  // and wins by source alone. What remains sorts as 4, 2 and 1 January.
  auto merged = merge_plugin_dirs(
      {record(bundled_a, models::PluginSource::Bundled, "2024-01-03T00:00:00"),
       record(local_a, models::PluginSource::Filesystem, "2024-01-01T00:00:00"),
       record(bundled_b, models::PluginSource::Bundled, "2024-01-02T00:00:00"),
       record(gone, models::PluginSource::Bundled, "2024-01-05T00:00:00"),
       record(registry_c, models::PluginSource::Registry, "2024-01-04T00:00:00")},
      {bundled_a, bundled_b});
  std::vector<std::string> dirs;
  for (const auto& p : merged) dirs.push_back(p.directory);
  // "a" from the file system wins over the bundled copy; the bundled record whose directory is
  // no longer bundled is left out; newest first.
  EXPECT_EQ(dirs, (std::vector<std::string>{registry_c, bundled_b, local_a}));
}

TEST_F(PackageDirs, MergeRanksSourcesThenTimes) {
  auto record = [](std::string dir, models::PluginSource source, std::string created) {
    models::Plugin p;
    p.directory = std::move(dir);
    p.source = source;
    auto time = codec::from_json_text<codec::DateTime>("\"" + created + "\"");
    EXPECT_TRUE(time);
    p.created_at = *time;
    return p;
  };
  using S = models::PluginSource;
  const std::string b1 = plugin("b1", R"({"name":"x","version":"1"})");
  const std::string r1 = plugin("r1", R"({"name":"x","version":"1"})");
  const std::string r2 = plugin("r2", R"({"name":"x","version":"1"})");
  const std::string f1 = plugin("f1", R"({"name":"x","version":"1"})");
  // No directory is made for this path, so there is no package name to read from it.
  const std::string bare = (root_ / "bare").string();
  struct Case {
    std::string label;
    std::vector<models::Plugin> records;
    std::vector<std::string> bundled;
    std::vector<std::string> loaded;  // directories, in load order
  };
  // In the keyed-by-directory case the two bare records become one, and the Filesystem record
  // stays with its time of 1 January. So r1 from 3 January comes first; had the Registry record of
  // 5 January stayed, bare would lead. The "exactly" case adds a slash to b1, and that difference
  // alone leaves the record out.
  const std::vector<Case> cases = {
      {"no records", {}, {b1}, {}},
      {"filesystem over registry over bundled, whatever the times",
       {record(b1, S::Bundled, "2024-01-09T00:00:00"), record(r1, S::Registry, "2024-01-08T00:00:00"),
        record(f1, S::Filesystem, "2024-01-01T00:00:00")},
       {b1}, {f1}},
      {"same rank: the later one", {record(r1, S::Registry, "2024-01-01T00:00:00"), record(r2, S::Registry, "2024-01-02T00:00:00")}, {}, {r2}},
      {"same rank and time: the first one", {record(r2, S::Registry, "2024-01-01T00:00:00"), record(r1, S::Registry, "2024-01-01T00:00:00")}, {}, {r2}},
      {"bundled only while listed, exactly", {record(b1, S::Bundled, "2024-01-01T00:00:00")}, {b1 + "/"}, {}},
      {"no package.json: keyed by directory",
       {record(bare, S::Filesystem, "2024-01-01T00:00:00"), record(bare, S::Registry, "2024-01-05T00:00:00"),
        record(r1, S::Registry, "2024-01-03T00:00:00")},
       {}, {r1, bare}},
      {"newest first",
       {record(bare, S::Registry, "2024-01-01T00:00:00"), record(r1, S::Registry, "2024-01-03T00:00:00")}, {}, {r1, bare}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> loaded;
    // The directory tells which record won, which is why the records that share the package name x
    // live in separate directories.
    for (const auto& p : merge_plugin_dirs(c.records, c.bundled)) loaded.push_back(p.directory);
    EXPECT_EQ(loaded, c.loaded);
  }
  // The bundled directory that is never listed.
  EXPECT_TRUE(is_excluded_plugin_dir("C:\\app\\plugins\\exporter-curl\\"));
  EXPECT_TRUE(is_excluded_plugin_dir("/app/plugins/exporter-curl"));
  // The last path component must match in full and in case: this name differs only by its
  // capitals, and the next one only continues after the excluded name.
  EXPECT_FALSE(is_excluded_plugin_dir("/app/plugins/Exporter-Curl"));
  EXPECT_FALSE(is_excluded_plugin_dir("/app/plugins/exporter-curl-2"));
}

}  // namespace
}  // namespace quib::plugins
