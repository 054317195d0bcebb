#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/import_source.hpp"
#include "quib/models/key_value.hpp"
#include "quib/models/plugin.hpp"
#include "quib/models/row.hpp"
#include "record_checks.hpp"
#include "quib/models/sync_state.hpp"

namespace quib::models {
namespace {

using codec::testing::Dialect;
using codec::testing::kAll;
using codec::testing::outcome;
using codec::testing::read;
using database::Value;

const DateTime kCreated{2024, 5, 1, 12, 30, 5, 0};
const DateTime kUpdated{2024, 5, 2, 8, 0, 1, 120'000'000};
const DateTime kLater{2024, 6, 1, 10, 0, 0, 500};

const Plugin kPlugin{"plugin", "pg_1", kCreated, kUpdated, kLater, "/plugins/auth",
                     true, "https://plugins.example/auth", PluginSource::Registry};
const PluginKeyValue kPluginKeyValue{"plugin_key_value", kCreated, kUpdated, "@quib/auth",
                                     "token", R"({"a":1})"};
const SyncState kSyncState{"sync_state", "ss_1", "wk_1", kCreated, kUpdated, kLater,
                           "rq_1", "c0ffee", "requests/rq_1.yaml", "/home/u/sync"};
const KeyValue kKeyValue{"key_value", "kv_1", kCreated, kUpdated, "seen", "notifications",
                         R"(["n1"])"};
const ImportSource kImportSource{"import_source", "im_1", kCreated, kUpdated, "wk_1", "postman",
                                 "/home/u/c.json", "c.json", kLater};
const ImportSourceResource kResource{"import_source_resource", kCreated, kUpdated, "im_1",
                                     "item/1", "http_request", "rq_1", "h1"};

TEST(AppState, EmptyObjectAndArrayGiveTheDefaults) {
  constexpr std::string_view kEpoch = "1970-01-01T00:00:00";
  const std::string times =
      R"("createdAt":")" + std::string(kEpoch) + R"(","updatedAt":")" + std::string(kEpoch) + '"';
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
  expect_round_trip(kPlugin,
                    R"({"model":"plugin","id":"pg_1","createdAt":"2024-05-01T12:30:05",)"
                    R"("updatedAt":"2024-05-02T08:00:01.120",)"
                    R"("checkedAt":"2024-06-01T10:00:00.000000500","directory":"/plugins/auth",)"
                    R"("enabled":true,"url":"https://plugins.example/auth","source":"registry"})",
                    R"({"checkedAt":"2024-06-01T10:00:00.000000500","createdAt":)");
  expect_surplus_fails(kPlugin, "invalid length 10, expected fewer elements in array",
                       "invalid length 10, expected 9 elements in sequence");
  expect_round_trip(kSyncState,
                    R"({"model":"sync_state","id":"ss_1","workspaceId":"wk_1",)"
                    R"("createdAt":"2024-05-01T12:30:05","updatedAt":"2024-05-02T08:00:01.120",)"
                    R"("flushedAt":"2024-06-01T10:00:00.000000500","modelId":"rq_1",)"
                    R"("checksum":"c0ffee","relPath":"requests/rq_1.yaml",)"
                    R"("syncDir":"/home/u/sync"})",
                    R"({"checksum":"c0ffee","createdAt":)");
  expect_surplus_fails(kSyncState, "invalid length 11, expected fewer elements in array",
                       "invalid length 11, expected 10 elements in sequence");
  expect_round_trip(kKeyValue,
                    R"({"model":"key_value","id":"kv_1","createdAt":"2024-05-01T12:30:05",)"
                    R"("updatedAt":"2024-05-02T08:00:01.120","key":"seen",)"
                    R"("namespace":"notifications","value":"[\"n1\"]"})",
                    R"({"createdAt":"2024-05-01T12:30:05","id":"kv_1","key":"seen",)");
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
    auto registry = read<Plugin>(d, std::string(kHead) + R"(true,"",{"registry":null}])");
    ASSERT_TRUE(registry) << registry.error().text;
    EXPECT_EQ(registry->url, "");
    EXPECT_EQ(registry->source, PluginSource::Registry);
  }
  EXPECT_EQ(outcome<Plugin>(Dialect::Value, std::string(kHead) + "null]"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome<Plugin>(Dialect::Value, std::string(kHead) + "true,null,2]"),
            "invalid type: integer `2`, expected string or map");
}

TEST(AppState, DebugFormsUseSnakeCaseNamesInDeclarationOrder) {
  EXPECT_EQ(codec::to_debug(PluginSource::Filesystem), "Filesystem");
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

// ---- rows, against an in-memory table laid out like the real one -----------------------------

template <class V>
V must(std::expected<V, database::Error> result) {
  if (!result) throw std::runtime_error(result.error().text);
  if constexpr (!std::is_void_v<V>) return std::move(*result);
}

std::string sql_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string describe(const Value& value) {
  switch (value.index()) {
    case 0: return "NULL";
    case 1: return std::to_string(std::get<std::int64_t>(value));
    case 2: return std::to_string(std::get<double>(value)) + " (real)";
    default: return "'" + std::get<std::string>(value) + "'";
  }
}

template <class T>
constexpr bool kHasId = requires(const T& record) { record.id; };

// One row. `model` comes from the column default and `id`, where the table has one, is the key;
// the other columns are typeless, so a value keeps the storage class it was bound with.
template <class T>
class Table {
 public:
  explicit Table(std::string_view tag) : db_(must(database::Connection::open(":memory:"))) {
    std::string sql =
        "CREATE TABLE records (model TEXT NOT NULL DEFAULT '" + std::string(tag) + "'";
    if constexpr (kHasId<T>) sql += ", id TEXT NOT NULL PRIMARY KEY";
    for (const auto& name : column_names(codec::schema_of<T>())) {
      if (name != "model" && name != "id") sql += ", " + sql_name(name);
    }
    must(db_.execute(sql + ")"));
  }

  void insert(const T& record) {
    ColumnValues values = insert_values(record);
    if constexpr (kHasId<T>) values.emplace_back("id", record.id);
    std::string names;
    std::string marks;
    for (const auto& [name, value] : values) {
      names += (names.empty() ? "" : ", ") + sql_name(name);
      marks += marks.empty() ? "?" : ", ?";
    }
    auto statement =
        must(db_.prepare("INSERT INTO records (" + names + ") VALUES (" + marks + ")"));
    int index = 1;
    for (const auto& [name, value] : values) must(statement.bind(index++, value));
    must(statement.step());
  }

  void set(std::string_view column, const Value& value) {
    auto statement = must(db_.prepare("UPDATE records SET " + sql_name(column) + " = ?"));
    must(statement.bind(1, value));
    must(statement.step());
  }

  Value raw(std::string_view column) {
    auto statement = must(db_.prepare("SELECT " + sql_name(column) + " FROM records"));
    if (!must(statement.step())) throw std::runtime_error("no row");
    const database::Row row = statement.row();
    switch (row.type(0)) {
      case database::ColumnType::Integer: return row.int64(0);
      case database::ColumnType::Real: return row.real(0);
      case database::ColumnType::Null: return {};
      default: return std::string(row.text(0));
    }
  }

  std::expected<T, ModelError> read(const std::string& columns = "*") {
    auto statement = must(db_.prepare("SELECT " + columns + " FROM records"));
    if (!must(statement.step())) throw std::runtime_error("no row");
    return from_row<T>(statement.row());
  }

 private:
  database::Connection db_;
};

using Names = std::vector<std::string>;

template <class T>
struct Kind;

template <>
struct Kind<Plugin> {
  static constexpr std::string_view tag = "plugin";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "checked_at", "directory", "enabled",
            "url", "source"};
  }
  static Plugin sample() { return kPlugin; }
  static std::vector<std::pair<std::string_view, Value>> stored_forms() {
    return {{"checked_at", "2024-06-01 10:00:00.000000500"},
            {"enabled", std::int64_t{1}},
            {"source", "registry"}};
  }
};

template <>
struct Kind<PluginKeyValue> {
  static constexpr std::string_view tag = "plugin_key_value";
  static Names columns() {
    return {"model", "created_at", "updated_at", "plugin_name", "key", "value"};
  }
  static PluginKeyValue sample() { return kPluginKeyValue; }
  static std::vector<std::pair<std::string_view, Value>> stored_forms() {
    return {{"plugin_name", "@quib/auth"}, {"value", R"({"a":1})"}};
  }
};

template <>
struct Kind<SyncState> {
  static constexpr std::string_view tag = "sync_state";
  static Names columns() {
    return {"model", "id", "workspace_id", "created_at", "updated_at", "flushed_at", "model_id",
            "checksum", "rel_path", "sync_dir"};
  }
  static SyncState sample() { return kSyncState; }
  static std::vector<std::pair<std::string_view, Value>> stored_forms() {
    return {{"flushed_at", "2024-06-01 10:00:00.000000500"}, {"rel_path", "requests/rq_1.yaml"}};
  }
};

template <>
struct Kind<KeyValue> {
  static constexpr std::string_view tag = "key_value";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "key", "namespace", "value"};
  }
  static KeyValue sample() { return kKeyValue; }
  static std::vector<std::pair<std::string_view, Value>> stored_forms() {
    return {{"namespace", "notifications"}, {"value", R"(["n1"])"}};
  }
};

template <>
struct Kind<ImportSource> {
  static constexpr std::string_view tag = "import_source";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "workspace_id", "importer", "origin",
            "origin_label", "last_imported_at"};
  }
  static ImportSource sample() { return kImportSource; }
  static std::vector<std::pair<std::string_view, Value>> stored_forms() {
    return {{"origin_label", "c.json"}, {"last_imported_at", "2024-06-01 10:00:00.000000500"}};
  }
};

template <>
struct Kind<ImportSourceResource> {
  static constexpr std::string_view tag = "import_source_resource";
  static Names columns() {
    return {"model", "created_at", "updated_at", "import_source_id", "source_key", "model_type",
            "model_id", "content_hash"};
  }
  static ImportSourceResource sample() { return kResource; }
  static std::vector<std::pair<std::string_view, Value>> stored_forms() {
    return {{"source_key", "item/1"}, {"model_id", "rq_1"}};
  }
};

template <class T>
class AppStateRow : public testing::Test {};

using StoredKinds =
    testing::Types<Plugin, PluginKeyValue, SyncState, KeyValue, ImportSource, ImportSourceResource>;
TYPED_TEST_SUITE(AppStateRow, StoredKinds);

TYPED_TEST(AppStateRow, StoredColumnsAreTheTableColumnsInOrder) {
  EXPECT_EQ(column_names(codec::schema_of<TypeParam>()), Kind<TypeParam>::columns());
}

TYPED_TEST(AppStateRow, FullRecordReadsBackEqual) {
  Table<TypeParam> table(Kind<TypeParam>::tag);
  TypeParam record = Kind<TypeParam>::sample();
  record.model.clear();  // never written: the column default gives it
  table.insert(record);
  EXPECT_EQ(table.raw("created_at"), Value{"2024-05-01 12:30:05"});
  for (const auto& [column, value] : Kind<TypeParam>::stored_forms()) {
    EXPECT_EQ(table.raw(column), value) << column;
  }
  auto back = table.read();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Kind<TypeParam>::sample()) << codec::to_debug(*back);
}

TYPED_TEST(AppStateRow, MissingColumnFailsTheRow) {
  Table<TypeParam> table(Kind<TypeParam>::tag);
  table.insert(Kind<TypeParam>::sample());
  auto back = table.read("model");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), ModelErrorKind::SqlError);
  EXPECT_EQ(back.error().payload(), "Invalid column name: " + Kind<TypeParam>::columns()[1]);
}

// One column of the stored sample set to `value`: `expect` edits the sample into what the row
// must read as; without it the row fails with a SqlError whose message holds `error`.
template <class T>
struct ColumnCase {
  std::string_view column;
  Value value;
  void (*expect)(T&) = nullptr;
  std::string_view error = {};
};

template <class T>
void check_columns(const std::vector<ColumnCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.column << " = " << describe(c.value));
    Table<T> table(Kind<T>::tag);
    table.insert(Kind<T>::sample());
    table.set(c.column, c.value);
    auto back = table.read();
    if (c.expect == nullptr) {
      ASSERT_FALSE(back) << "the row read: " << codec::to_debug(*back);
      EXPECT_EQ(back.error().kind(), ModelErrorKind::SqlError);
      EXPECT_NE(back.error().payload().find(c.error), std::string::npos) << back.error().payload();
      continue;
    }
    ASSERT_TRUE(back) << back.error().message();
    T expected = Kind<T>::sample();
    c.expect(expected);
    EXPECT_EQ(*back, expected) << codec::to_debug(*back);
  }
}

TEST(AppStateColumns, PluginSourceReadsLenientlyOtherColumnsStrictly) {
  check_columns<Plugin>({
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
  check_columns<ImportSourceResource>({
      {"model_id", Value{}, [](ImportSourceResource& r) { r.model_id.reset(); }},
      {"content_hash", Value{}, [](ImportSourceResource& r) { r.content_hash.reset(); }},
      {"source_key", Value{}, nullptr, "column source_key: invalid column type Null"},
      {"model_type", std::int64_t{1}, nullptr, "column model_type: invalid column type Integer"},
  });
  check_columns<ImportSource>({
      {"last_imported_at", Value{}, nullptr, "column last_imported_at: invalid column type Null"},
      {"last_imported_at", "2024-06-01", nullptr, "column last_imported_at"},
  });
  check_columns<SyncState>({
      {"flushed_at", "1970-01-01 00:00:00", [](SyncState& s) { s.flushed_at = {}; }},
      {"checksum", Value{}, nullptr, "column checksum: invalid column type Null"},
  });
  check_columns<KeyValue>({
      // The value is stored text, never parsed on the way out.
      {"value", "not json", [](KeyValue& k) { k.value = "not json"; }},
      {"value", std::int64_t{5}, nullptr, "column value: invalid column type Integer"},
  });
  check_columns<PluginKeyValue>({
      {"plugin_name", Value{}, nullptr, "column plugin_name: invalid column type Null"},
  });
}

}  // namespace
}  // namespace quib::models
