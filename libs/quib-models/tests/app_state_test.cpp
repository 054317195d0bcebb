/*
 * Checks six small application records in two settings: as JSON text and as database rows. One
 * filled constant per kind serves as the sample for both, and helpers from the shared check
 * headers compare its written, debug and stored forms with literals spelled out here. The row
 * tests are written once and run for each kind through a traits template that supplies its tag,
 * columns and sample. Single columns are then replaced one at a time to fix which stored values
 * are accepted, replaced by a default or refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/import_source.hpp"
#include "quib/models/key_value.hpp"
#include "quib/models/plugin.hpp"
#include "quib/models/row.hpp"
#include "quib/models/sync_state.hpp"
#include "record_checks.hpp"
#include "row_checks.hpp"

namespace quib::models {
namespace {

using codec::test_support::Dialect;
using codec::test_support::kAll;
using codec::test_support::outcome;
using codec::test_support::read;
using database::Value;

// The last number counts nanoseconds, so 500 is written as `.000000500`. The value differs from
// the created and updated times, so a mix-up between time members shows in the text.
const DateTime kLater{2024, 6, 1, 10, 0, 0, 500};

// The samples are filled by position, so they depend on the declaration order of each record; two
// neighbouring text members swapped in the declaration would still compile.
const Plugin kPlugin{"plugin", "pg_1", kCreated, kUpdated, kLater, "/plugins/auth",
                     true, "https://plugins.example/auth", PluginSource::Registry};
// This kind has no id: the times follow directly after the model, which the column tests below
// rely on.
const PluginKeyValue kPluginKeyValue{"plugin_key_value", kCreated, kUpdated, "@quib/auth",
                                     "token", R"({"a":1})"};
const SyncState kSyncState{"sync_state", "ss_1", "wk_1", kCreated, kUpdated, kLater,
                           "rq_1", "c0ffee", "requests/rq_1.yaml", "/home/u/sync"};
// The value is itself JSON but is held as plain text, so its quotation marks must come out escaped
// in every written form.
const KeyValue kKeyValue{"key_value", "kv_1", kCreated, kUpdated, "seen", "notifications",
                         R"(["n1"])"};
const ImportSource kImportSource{"import_source", "im_1", kCreated, kUpdated, "wk_1", "postman",
                                 "/home/u/c.json", "c.json", kLater};
// Like the plugin key values, this record has no id of its own. `rq_1` and `h1` fill members that
// may also be empty, as the column tests show.
const ImportSourceResource kResource{"import_source_resource", kCreated, kUpdated, "im_1",
                                     "item/1", "http_request", "rq_1", "h1"};

TEST(AppState, EmptyObjectAndArrayGiveTheDefaults) {
  // A time that is not given reads as the epoch and not as the current time, which keeps the
  // defaults comparable as fixed text.
  constexpr std::string_view kEpoch = "1970-01-01T00:00:00";
  const std::string times =
      R"("createdAt":")" + std::string(kEpoch) + R"(","updatedAt":")" + std::string(kEpoch) + '"';
  // The model tag stays empty by default as well; it is not filled with the kind's name. Optional
  // members are written as null rather than left out, and the source is the one member here with a
  // default other than an empty or zero value.
  expect_defaults<Plugin>(R"({"model":"","id":"",)" + times +
                          R"(,"checkedAt":null,"directory":"","enabled":false,"url":null,)"
                          R"("source":"filesystem"})");
  expect_defaults<SyncState>(R"({"model":"","id":"","workspaceId":"",)" + times +
                             R"(,"flushedAt":"1970-01-01T00:00:00","modelId":"","checksum":"",)"
                             R"("relPath":"","syncDir":""})");
  expect_defaults<KeyValue>(R"({"model":"","id":"",)" + times +
                            R"(,"key":"","namespace":"","value":""})");
  expect_defaults<ImportSource>(R"({"model":"","id":"",)" + times +
                                R"(,"workspaceId":"","importer":"","origin":"","originLabel":"",)"
                                R"("lastImportedAt":"1970-01-01T00:00:00"})");
}

// Text in declaration order, the value sorted; one array element more fails in each dialect's
// words.
TEST(AppState, WrittenFormsReadBackOnEveryDialect) {
  // Fractions are written with as many digit groups as they need: none for a whole second, `.120`
  // for milliseconds, nine digits for nanoseconds. The last argument is only the beginning of the
  // sorted form, where `checkedAt` moves ahead of `createdAt`.
  expect_round_trip(kPlugin,
                    R"({"model":"plugin","id":"pg_1","createdAt":"2024-05-01T12:30:05",)"
                    R"("updatedAt":"2024-05-02T08:00:01.120",)"
                    R"("checkedAt":"2024-06-01T10:00:00.000000500","directory":"/plugins/auth",)"
                    R"("enabled":true,"url":"https://plugins.example/auth","source":"registry"})",
                    R"({"checkedAt":"2024-06-01T10:00:00.000000500","createdAt":)");
  // The counts follow from the number of members: nine, so one surplus element makes ten. The
  // first wording leaves the expected number out, the second names it. A member added to the
  // record changes both texts.
  expect_surplus_fails(kPlugin, "invalid length 10, expected fewer elements in array",
                       "invalid length 10, expected 9 elements in sequence");
  expect_round_trip(kSyncState,
                    R"({"model":"sync_state","id":"ss_1","workspaceId":"wk_1",)"
                    R"("createdAt":"2024-05-01T12:30:05","updatedAt":"2024-05-02T08:00:01.120",)"
                    R"("flushedAt":"2024-06-01T10:00:00.000000500","modelId":"rq_1",)"
                    R"("checksum":"c0ffee","relPath":"requests/rq_1.yaml",)"
                    R"("syncDir":"/home/u/sync"})",
                    R"({"checksum":"c0ffee","createdAt":)");
  // Ten members here, so the surplus element is the eleventh.
  expect_surplus_fails(kSyncState, "invalid length 11, expected fewer elements in array",
                       "invalid length 11, expected 10 elements in sequence");
  expect_round_trip(kKeyValue,
                    R"({"model":"key_value","id":"kv_1","createdAt":"2024-05-01T12:30:05",)"
                    R"("updatedAt":"2024-05-02T08:00:01.120","key":"seen",)"
                    R"("namespace":"notifications","value":"[\"n1\"]"})",
                    R"({"createdAt":"2024-05-01T12:30:05","id":"kv_1","key":"seen",)");
  // Seven members, and eight elements with the surplus one.
  expect_surplus_fails(kKeyValue, "invalid length 8, expected fewer elements in array",
                       "invalid length 8, expected 7 elements in sequence");
  expect_round_trip(kImportSource,
                    R"({"model":"import_source","id":"im_1","createdAt":"2024-05-01T12:30:05",)"
                    R"("updatedAt":"2024-05-02T08:00:01.120","workspaceId":"wk_1",)"
                    R"("importer":"postman","origin":"/home/u/c.json","originLabel":"c.json",)"
                    R"("lastImportedAt":"2024-06-01T10:00:00.000000500"})",
                    R"({"createdAt":"2024-05-01T12:30:05","id":"im_1","importer":"postman",)"
                    R"("lastImportedAt":)");
  expect_surplus_fails(kImportSource, "invalid length 10, expected fewer elements in array",
                       "invalid length 10, expected 9 elements in sequence");
}

TEST(AppState, MembersTakeOnlyTheirOwnKinds) {
  // The last text is filled only where a null is refused, because there the wording differs: one
  // says `null`, the other `unit value`. Unknown members are skipped whatever they hold, and names
  // match by exact case, so `Source` with a number does no harm to `source`. In the SyncState
  // array the 5 stands fourth, at `createdAt`, hence the date error.
  const ReadCase cases[] = {
      {&outcome<Plugin>, R"({"checkedAt":null,"url":null})", "ok", ""},
      {&outcome<Plugin>, R"({"checkedAt":5})",
       "invalid type: integer `5`, expected a formatted date and time string", ""},
      {&outcome<Plugin>, R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean", ""},
      {&outcome<Plugin>, R"({"enabled":null})", "invalid type: null, expected a boolean",
       "invalid type: unit value, expected a boolean"},
      {&outcome<Plugin>, R"({"directory":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<Plugin>, R"({"source":"Registry"})",
       "unknown variant `Registry`, expected one of `bundled`, `filesystem`, `registry`", ""},
      {&outcome<Plugin>, R"({"workspaceId":5,"Source":5})", "ok", ""},
      {&outcome<SyncState>, R"({"flushedAt":null})",
       "invalid type: null, expected a formatted date and time string",
       "invalid type: unit value, expected a formatted date and time string"},
      {&outcome<SyncState>, R"(["m","i","wk",5])",
       "invalid type: integer `5`, expected a formatted date and time string", ""},
      {&outcome<KeyValue>, R"({"value":5})", "invalid type: integer `5`, expected a string", ""},
      {&outcome<KeyValue>, R"({"value":{"a":1}})", "invalid type: map, expected a string", ""},
      {&outcome<ImportSource>, R"({"lastImportedAt":null})",
       "invalid type: null, expected a formatted date and time string",
       "invalid type: unit value, expected a formatted date and time string"},
      {&outcome<ImportSource>, R"({"originLabel":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<ImportSource>, "true", "invalid type: boolean `true`, expected struct ImportSource",
       ""},
  };
  expect_read_cases(cases);
}

TEST(AppState, PluginSourceDefaultsToFilesystemInBothForms) {
  // An open array with the first six members, from the model to an empty directory. Whatever a
  // case appends starts at the seventh, `enabled`, followed by `url` and `source`.
  constexpr std::string_view kHead = R"(["","","1970-01-01T00:00:00","1970-01-01T00:00:00",null,"",)";
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto empty = read<Plugin>(d, "{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->source, PluginSource::Filesystem);
    // Eight elements: `url` null, `source` left to its default.
    auto short_array = read<Plugin>(d, std::string(kHead) + "true,null]");
    ASSERT_TRUE(short_array) << short_array.error().text;
    EXPECT_EQ(short_array->url, std::nullopt);
    EXPECT_EQ(short_array->source, PluginSource::Filesystem);
    // An empty text for the URL is a value and must not turn into the absent one. The source is
    // given as an object with one key and a null, the longer spelling of a variant without data.
    auto registry = read<Plugin>(d, std::string(kHead) + R"(true,"",{"registry":null}])");
    ASSERT_TRUE(registry) << registry.error().text;
    EXPECT_EQ(registry->url, "");
    EXPECT_EQ(registry->source, PluginSource::Registry);
  }
  // The null lands on `enabled`, which is not optional. In the next check the 2 lands on `source`,
  // which accepts a text or a map but no number.
  EXPECT_EQ(outcome<Plugin>(Dialect::Value, std::string(kHead) + "null]"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome<Plugin>(Dialect::Value, std::string(kHead) + "true,null,2]"),
            "invalid type: integer `2`, expected string or map");
}

TEST(AppState, DebugFormsUseSnakeCaseNamesInDeclarationOrder) {
  EXPECT_EQ(codec::to_debug(PluginSource::Filesystem), "Filesystem");
  // The debug form uses the C++ member names, not the JSON ones. Optional members show as
  // `Some(...)` or `None`, dates stand without quotation marks and the source appears as its
  // variant name, `Registry`, where the JSON has `registry`.
  EXPECT_EQ(codec::to_debug(kPlugin),
            R"(Plugin { model: "plugin", id: "pg_1", created_at: 2024-05-01T12:30:05, )"
            R"(updated_at: 2024-05-02T08:00:01.120, checked_at: Some(2024-06-01T10:00:00.000000500), )"
            R"(directory: "/plugins/auth", enabled: true, url: Some("https://plugins.example/auth"), )"
            R"(source: Registry })");
  EXPECT_EQ(codec::to_debug(Plugin{}),
            R"(Plugin { model: "", id: "", created_at: 1970-01-01T00:00:00, )"
            R"(updated_at: 1970-01-01T00:00:00, checked_at: None, directory: "", enabled: false, )"
            R"(url: None, source: Filesystem })");
  EXPECT_EQ(codec::to_debug(kSyncState),
            R"(SyncState { model: "sync_state", id: "ss_1", workspace_id: "wk_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.120, )"
            R"(flushed_at: 2024-06-01T10:00:00.000000500, model_id: "rq_1", checksum: "c0ffee", )"
            R"(rel_path: "requests/rq_1.yaml", sync_dir: "/home/u/sync" })");
  EXPECT_EQ(codec::to_debug(kKeyValue),
            R"(KeyValue { model: "key_value", id: "kv_1", created_at: 2024-05-01T12:30:05, )"
            R"(updated_at: 2024-05-02T08:00:01.120, key: "seen", namespace: "notifications", )"
            R"(value: "[\"n1\"]" })");
  EXPECT_EQ(codec::to_debug(kImportSource),
            R"(ImportSource { model: "import_source", id: "im_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.120, )"
            R"(workspace_id: "wk_1", importer: "postman", origin: "/home/u/c.json", )"
            R"(origin_label: "c.json", last_imported_at: 2024-06-01T10:00:00.000000500 })");
}

// ---- rows ------------------------------------------------------------------------------------

using Names = std::vector<std::string>;

// Declared without a body, so a kind listed for the typed tests but given no specialization fails
// to compile instead of running without expectations.
template <class T>
struct AppStateKind;

template <>
struct AppStateKind<Plugin> {
  // The tag is kept apart from the sample's own `model` member, and the checks below are handed
  // both.
  static constexpr std::string_view tag = "plugin";
  // The names are spelled out by hand, in table order, rather than taken from the schema. That
  // independence is what makes the comparison with the schema worth having.
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "checked_at", "directory", "enabled",
            "url", "source"};
  }
  static Plugin sample() { return kPlugin; }
  // Only columns whose stored form needs pinning are listed. A date is stored with a space where
  // JSON has a `T`, a boolean as the integer 1, and the source as bare text without quotation
  // marks.
  static StoredForms stored_forms() {
    return {{"checked_at", "2024-06-01 10:00:00.000000500"},
            {"enabled", std::int64_t{1}},
            {"source", "registry"}};
  }
};

template <>
struct AppStateKind<PluginKeyValue> {
  static constexpr std::string_view tag = "plugin_key_value";
  // The second name is `created_at` because there is no id; the missing-column test takes whatever
  // stands in this place.
  static Names columns() {
    return {"model", "created_at", "updated_at", "plugin_name", "key", "value"};
  }
  static PluginKeyValue sample() { return kPluginKeyValue; }
  // The value column holds the text exactly as the member does, without a further layer of JSON
  // quoting.
  static StoredForms stored_forms() {
    return {{"plugin_name", "@quib/auth"}, {"value", R"({"a":1})"}};
  }
};

template <>
struct AppStateKind<SyncState> {
  static constexpr std::string_view tag = "sync_state";
  static Names columns() {
    return {"model", "id", "workspace_id", "created_at", "updated_at", "flushed_at", "model_id",
            "checksum", "rel_path", "sync_dir"};
  }
  static SyncState sample() { return kSyncState; }
  // The nanoseconds survive storage: the fraction keeps all nine digits.
  static StoredForms stored_forms() {
    return {{"flushed_at", "2024-06-01 10:00:00.000000500"}, {"rel_path", "requests/rq_1.yaml"}};
  }
};

template <>
struct AppStateKind<KeyValue> {
  static constexpr std::string_view tag = "key_value";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "key", "namespace", "value"};
  }
  static KeyValue sample() { return kKeyValue; }
  // Here too the JSON text is stored unescaped, in contrast to its written form in the record's
  // own JSON.
  static StoredForms stored_forms() {
    return {{"namespace", "notifications"}, {"value", R"(["n1"])"}};
  }
};

template <>
struct AppStateKind<ImportSource> {
  static constexpr std::string_view tag = "import_source";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "workspace_id", "importer", "origin",
            "origin_label", "last_imported_at"};
  }
  static ImportSource sample() { return kImportSource; }
  static StoredForms stored_forms() {
    return {{"origin_label", "c.json"}, {"last_imported_at", "2024-06-01 10:00:00.000000500"}};
  }
};

template <>
struct AppStateKind<ImportSourceResource> {
  static constexpr std::string_view tag = "import_source_resource";
  // Three of the names look alike: `import_source_id` points at the import, while `model_type` and
  // `model_id` together describe the record that came from it.
  static Names columns() {
    return {"model", "created_at", "updated_at", "import_source_id", "source_key", "model_type",
            "model_id", "content_hash"};
  }
  static ImportSourceResource sample() { return kResource; }
  static StoredForms stored_forms() {
    return {{"source_key", "item/1"}, {"model_id", "rq_1"}};
  }
};

template <class T>
class AppStateRow : public testing::Test {};

using AppStateKinds =
    testing::Types<Plugin, PluginKeyValue, SyncState, KeyValue, ImportSource, ImportSourceResource>;
// Each typed test below is instantiated once per listed type, so a new kind needs both an entry in
// the list and a specialization above.
TYPED_TEST_SUITE(AppStateRow, AppStateKinds);

TYPED_TEST(AppStateRow, StoredColumnsAreTheTableColumnsInOrder) {
  // Vectors are compared element by element, so a column in the wrong place fails just as a
  // missing one does.
  EXPECT_EQ(column_names(codec::schema_of<TypeParam>()), AppStateKind<TypeParam>::columns());
}

TYPED_TEST(AppStateRow, FullRecordReadsBackEqual) {
  // The creation time has the same value in every sample, so its stored form is checked for all
  // kinds here and the kind's own forms are added behind it.
  StoredForms forms = {{"created_at", "2024-05-01 12:30:05"}};
  for (const auto& form : AppStateKind<TypeParam>::stored_forms()) forms.push_back(form);
  expect_stored(AppStateKind<TypeParam>::tag, AppStateKind<TypeParam>::sample(), forms);
}

TYPED_TEST(AppStateRow, MissingColumnFailsTheRow) {
  // Two columns are tried: the model, common to all kinds, and the second one, which is `id` for
  // four kinds and `created_at` for the two without an id.
  expect_missing_column(AppStateKind<TypeParam>::tag, AppStateKind<TypeParam>::sample(), "model",
                        AppStateKind<TypeParam>::columns()[1]);
}

// Callers name the type explicitly, since a braced list of cases gives the compiler nothing to
// deduce it from. The tag and the sample then follow from the traits.
template <class T>
void check_kind_columns(const std::vector<ColumnCase<T>>& cases) {
  check_columns(AppStateKind<T>::tag, AppStateKind<T>::sample(), cases);
}

TEST(AppStateColumns, PluginSourceReadsLenientlyOtherColumnsStrictly) {
  // Each case replaces one stored value and gives either the edit that turns the sample into the
  // expected record or, after a null pointer, the error text. An unknown source text falls back to
  // Filesystem, even `Registry` with a capital, which JSON refuses; the sample holds Registry, so
  // the fallback is visible. A null or a number in that column still fails. Dates are taken with a
  // `T` as well as with a space, and `enabled` takes an integer but not the text `1`.
  check_kind_columns<Plugin>({
      {"source", "bundled", [](Plugin& p) { p.source = PluginSource::Bundled; }},
      {"source", "filesystem", [](Plugin& p) { p.source = PluginSource::Filesystem; }},
      {"source", "Registry", [](Plugin& p) { p.source = PluginSource::Filesystem; }},
      {"source", "", [](Plugin& p) { p.source = PluginSource::Filesystem; }},
      {"source", "\"registry\"", [](Plugin& p) { p.source = PluginSource::Filesystem; }},
      {"source", Value{}, nullptr, "column source: invalid column type Null"},
      {"source", std::int64_t{2}, nullptr, "column source: invalid column type Integer"},
      {"checked_at", Value{}, [](Plugin& p) { p.checked_at.reset(); }},
      {"checked_at", "2024-06-01T10:00:00", [](Plugin& p) { p.checked_at = DateTime{2024, 6, 1, 10, 0, 0, 0}; }},
      {"checked_at", "soon", nullptr, "column checked_at"},
      {"url", Value{}, [](Plugin& p) { p.url.reset(); }},
      {"enabled", std::int64_t{0}, [](Plugin& p) { p.enabled = false; }},
      {"enabled", "1", nullptr, "column enabled: invalid column type Text"},
      {"directory", Value{}, nullptr, "column directory: invalid column type Null"},
  });
}

TEST(AppStateColumns, RequiredColumnsRefuseNullAndOptionalOnesReadNone) {
  // Null clears the two optional members but fails on `source_key`, which has to be present.
  check_kind_columns<ImportSourceResource>({
      {"model_id", Value{}, [](ImportSourceResource& r) { r.model_id.reset(); }},
      {"content_hash", Value{}, [](ImportSourceResource& r) { r.content_hash.reset(); }},
      {"source_key", Value{}, nullptr, "column source_key: invalid column type Null"},
      {"model_type", std::int64_t{1}, nullptr, "column model_type: invalid column type Integer"},
  });
  // A date without a time of day is refused, although either separator is accepted when the time
  // is there.
  check_kind_columns<ImportSource>({
      {"last_imported_at", Value{}, nullptr, "column last_imported_at: invalid column type Null"},
      {"last_imported_at", "2024-06-01", nullptr, "column last_imported_at"},
  });
  // The epoch is an ordinary stored value and reads as the default time, so an equal record
  // results from `{}`.
  check_kind_columns<SyncState>({
      {"flushed_at", "1970-01-01 00:00:00", [](SyncState& s) { s.flushed_at = {}; }},
      {"checksum", Value{}, nullptr, "column checksum: invalid column type Null"},
  });
  // An integer is refused rather than converted, so a number has to be stored as text.
  check_kind_columns<KeyValue>({
      // The value is stored text, never parsed on the way out.
      {"value", "not json", [](KeyValue& k) { k.value = "not json"; }},
      {"value", std::int64_t{5}, nullptr, "column value: invalid column type Integer"},
  });
  check_kind_columns<PluginKeyValue>({
      {"plugin_name", Value{}, nullptr, "column plugin_name: invalid column type Null"},
  });
}

}  // namespace
}  // namespace quib::models
