#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/models/db_context.hpp"

namespace quib::models {
namespace {

using database::Connection;
using database::Value;

template <class V>
V must(std::expected<V, database::Error> result) {
  if (!result) throw std::runtime_error(result.error().text);
  if constexpr (!std::is_void_v<V>) return std::move(*result);
}

// The table laid out from the record's own columns: `model` defaults to the kind tag, `id` is
// the key, `deleted_at` stands for the columns no binding writes.
template <class T>
void create_table(Connection& db) {
  const TableBinding& binding = binding_of<T>();
  std::string sql = "CREATE TABLE \"" + std::string(binding.table()) +
                    "\" (model TEXT NOT NULL DEFAULT '" + std::string(binding.model()) +
                    "', id TEXT NOT NULL PRIMARY KEY, deleted_at TEXT";
  for (const auto& name : column_names(codec::schema_of<T>())) {
    if (name != "model" && name != "id") sql += ", \"" + name + "\"";
  }
  must(db.execute(sql + ")"));
}

Value cell(Connection& db, const std::string& sql) {
  auto statement = must(db.prepare(sql));
  if (!must(statement.step())) return {};
  return statement.row().value(0);
}

DateTime at(int year, std::uint8_t second = 0) {
  DateTime t;
  t.year = year;
  t.second = second;
  return t;
}

Workspace workspace(std::string id, std::string name, DateTime created = {}) {
  Workspace w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.created_at = created;
  w.updated_at = created;
  return w;
}

const UpdateSource kWindow = UpdateSourceWindow{"main"};
const UpdateSource kImport = UpdateSourceImport{};

class DbContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_table<Workspace>(db_);
    create_table<Folder>(db_);
    create_table<KeyValue>(db_);
    create_table<HttpRequest>(db_);
    create_table<HttpResponseEvent>(db_);
    create_table<Settings>(db_);
  }

  Connection db_ = must(Connection::open(":memory:"));
  DbContext ctx_{db_};
};

template <class T>
void expect_binding_matches_record() {
  const TableBinding& binding = binding_of<T>();
  SCOPED_TRACE(std::string(binding.model()));
  std::set<std::string> stored;
  for (const auto& name : column_names(codec::schema_of<T>())) {
    if (name != "model" && name != "id") stored.insert(name);
  }
  std::set<std::string> written{"created_at"};
  for (auto c : binding.update_columns) EXPECT_TRUE(written.insert(std::string(c)).second) << c;
  for (auto c : binding.insert_only) EXPECT_TRUE(written.insert(std::string(c)).second) << c;
  EXPECT_EQ(written, stored);
  ASSERT_FALSE(binding.update_columns.empty());
  EXPECT_EQ(binding.update_columns.front(), "updated_at");
  EXPECT_EQ(binding.id_column, "id");
}

TEST(TableBindings, WriteExactlyEachRecordsStoredColumns) {
  []<std::size_t... I>(std::index_sequence<I...>) {
    (expect_binding_matches_record<std::variant_alternative_t<I, AnyModel>>(), ...);
  }(std::make_index_sequence<std::variant_size_v<AnyModel>>());
  EXPECT_EQ(binding_of<Workspace>().table(), "workspaces");
  EXPECT_TRUE(binding_of<HttpResponseEvent>().ascending);
  EXPECT_EQ(std::ranges::count_if(table_bindings(), [](auto& b) { return b.ascending; }), 1);
}

TEST_F(DbContextTest, UpsertInsertsUnderNewIdThenUpdatesKeepingCreation) {
  const Workspace fresh = workspace("", "first");
  auto inserted = ctx_.upsert(fresh, kWindow);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_TRUE(inserted->created);
  EXPECT_TRUE(fresh.id.empty());
  const std::string id = inserted->record.id;
  EXPECT_TRUE(id.starts_with("wk_") && id.size() == 13) << id;
  EXPECT_EQ(inserted->record.model, "workspace");
  EXPECT_GT(inserted->record.created_at.year, 2000);

  Workspace changed = inserted->record;
  changed.name = "second";
  changed.created_at = at(2001);
  auto updated = ctx_.upsert(changed, kWindow);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->created);
  EXPECT_EQ(updated->record.name, "second");
  EXPECT_EQ(updated->record.created_at, inserted->record.created_at);
  EXPECT_EQ(std::get<std::int64_t>(cell(db_, "SELECT count(*) FROM workspaces")), 1);

  // A caller-chosen id is stored as given, whatever its form.
  auto chosen = ctx_.upsert(workspace("not-a-prefixed-id", "x"), kWindow);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->created);
  EXPECT_EQ(chosen->record.id, "not-a-prefixed-id");
}

// Updating the row this connection inserted last: last_insert_rowid() equals the row's rowid,
// yet nothing was created.
TEST_F(DbContextTest, UpdateOfTheLastInsertedRowIsNotACreate) {
  auto first = ctx_.upsert(workspace("wk_a", "a"), kWindow);
  ASSERT_TRUE(first);
  ASSERT_EQ(std::get<std::int64_t>(cell(db_, "SELECT last_insert_rowid()")),
            std::get<std::int64_t>(cell(db_, "SELECT rowid FROM workspaces WHERE id = 'wk_a'")));
  auto again = ctx_.upsert(workspace("wk_a", "a2"), kWindow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);

  // Inside a caller's transaction too.
  must(db_.execute("BEGIN IMMEDIATE"));
  auto in_tx = ctx_.upsert(workspace("wk_a", "a3"), kWindow);
  auto new_in_tx = ctx_.upsert(workspace("wk_b", "b"), kWindow);
  must(db_.execute("ROLLBACK"));
  ASSERT_TRUE(in_tx && new_in_tx);
  EXPECT_FALSE(in_tx->created);
  EXPECT_TRUE(new_in_tx->created);
  EXPECT_EQ(std::get<std::string>(cell(db_, "SELECT name FROM workspaces")), "a2");
}

TEST_F(DbContextTest, UpsertKeepsInsertOnlyAndUnboundColumns) {
  Folder folder;
  folder.id = "fl_1";
  folder.workspace_id = "wk_1";
  folder.name = "one";
  ASSERT_TRUE(ctx_.upsert(folder, kWindow));
  must(db_.execute("UPDATE folders SET deleted_at = 'gone'"));
  folder.workspace_id = "wk_2";
  folder.name = "two";
  auto moved = ctx_.upsert(folder, kWindow);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->record.workspace_id, "wk_1");
  EXPECT_EQ(moved->record.name, "two");
  EXPECT_EQ(std::get<std::string>(cell(db_, "SELECT deleted_at FROM folders")), "gone");

  // Requests do move between workspaces.
  HttpRequest request;
  request.id = "rq_1";
  request.workspace_id = "wk_1";
  ASSERT_TRUE(ctx_.upsert(request, kWindow));
  request.workspace_id = "wk_2";
  EXPECT_EQ(ctx_.upsert(request, kWindow)->record.workspace_id, "wk_2");

  KeyValue kv;
  kv.id = "kv_1";
  kv.namespace_ = "global";
  kv.key = "k";
  kv.value = "1";
  ASSERT_TRUE(ctx_.upsert(kv, kWindow));
  kv.namespace_ = "other";
  kv.key = "k2";
  kv.value = "2";
  auto stored = ctx_.upsert(kv, kWindow);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.namespace_, "global");
  EXPECT_EQ(stored->record.key, "k");
  EXPECT_EQ(stored->record.value, "2");
}

TEST_F(DbContextTest, UpsertStampsTimesBySource) {
  struct Case {
    const char* name;
    UpdateSource source;
    DateTime own;
    bool keeps_own;
  };
  const Case cases[] = {
      {"window", UpdateSourceWindow{"w"}, at(2001), false},
      {"background", UpdateSourceBackground{}, at(2001), false},
      {"plugin", UpdateSourcePlugin{}, at(2001), false},
      {"import", UpdateSourceImport{}, at(2001), true},
      {"sync", UpdateSourceSync{}, at(2001), true},
      {"import at epoch", UpdateSourceImport{}, DateTime{}, false},
      {"sync one second past epoch", UpdateSourceSync{}, at(1970, 1), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = ctx_.upsert(workspace("wk_" + std::to_string(n++), "w", c.own), c.source);
    ASSERT_TRUE(stored);
    for (const DateTime& t : {stored->record.created_at, stored->record.updated_at}) {
      if (c.keeps_own) {
        EXPECT_EQ(t, c.own);
      } else {
        EXPECT_GT(t.year, 2020);
      }
    }
  }
  // An update by import keeps the stored creation time but takes its own updated_at.
  Workspace later = workspace("wk_3", "w", at(2005));
  auto updated = ctx_.upsert(later, kImport);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->record.created_at, at(2001));
  EXPECT_EQ(updated->record.updated_at, at(2005));
}

TEST_F(DbContextTest, SettingsNeedTheirFixedId) {
  Settings settings;
  auto refused = ctx_.upsert(settings, kWindow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload(), "Settings does not have unique IDs");
  EXPECT_EQ(std::get<std::int64_t>(cell(db_, "SELECT count(*) FROM settings")), 0);

  settings.id = "default";
  auto stored = ctx_.upsert(settings, kWindow);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->created);
  auto found = ctx_.find_optional<Settings>("id", "default");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "default");
}

TEST_F(DbContextTest, FindOneReportsMissingRowsWithQuotedValue) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_A", "a"), kWindow));
  EXPECT_EQ(ctx_.find_one<Workspace>("id", "wk_A")->name, "a");

  struct Case {
    std::string_view value;
    std::string_view payload;
  };
  const Case cases[] = {
      {"x", R"(table "workspaces" id == "x")"},
      {"wk_a", R"(table "workspaces" id == "wk_a")"},  // letter case matters
      {"", R"(table "workspaces" id == "")"},
      {R"(a"b\c)", R"(table "workspaces" id == "a\"b\\c")"},
      {"a\nb", R"(table "workspaces" id == "a\nb")"},
  };
  for (const Case& c : cases) {
    auto missing = ctx_.find_one<Workspace>("id", c.value);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ModelError::Kind::ModelNotFound);
    EXPECT_EQ(missing.error().payload(), c.payload);
    auto none = ctx_.find_optional<Workspace>("id", c.value);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(ctx_.find_one<Workspace>("id", "x").error().message(),
            R"(Model not found: table "workspaces" id == "x")");
}

TEST_F(DbContextTest, RejectedRowsAndBrokenSchemaAreNotMissingRecords) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_1", "a"), kWindow));
  must(db_.execute("UPDATE workspaces SET name = x'00'"));  // a blob where text belongs
  auto rejected = ctx_.find_one<Workspace>("id", "wk_1");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ModelError::Kind::SqlError);
  auto dropped = ctx_.find_optional<Workspace>("id", "wk_1");
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  EXPECT_EQ(ctx_.find_all<Workspace>().error().kind(), ModelError::Kind::SqlError);

  auto one = ctx_.find_one<Workspace>("no_such_column", "x");
  auto optional = ctx_.find_optional<Workspace>("no_such_column", "x");
  ASSERT_FALSE(one);
  ASSERT_FALSE(optional);
  for (const ModelError& fault : {one.error(), optional.error()}) {
    EXPECT_EQ(fault.kind(), ModelError::Kind::Database);
    EXPECT_TRUE(fault.payload().starts_with("Failed to prepare query: ")) << fault.payload();
  }
  // Lists and writes report an unknown table as an ordinary SQL error.
  auto no_table = ctx_.find_all<Plugin>();
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind(), ModelError::Kind::SqlError);
  EXPECT_EQ(ctx_.upsert(Plugin{}, kWindow).error().kind(), ModelError::Kind::SqlError);
  EXPECT_EQ(ctx_.delete_record(Plugin{}).error().kind(), ModelError::Kind::SqlError);
}

TEST_F(DbContextTest, ListsComeInTheirDefaultOrder) {
  EXPECT_TRUE(ctx_.find_all<Workspace>()->empty());
  for (const int year : {2002, 2004, 2003}) {
    ASSERT_TRUE(
        ctx_.upsert(workspace("wk_" + std::to_string(year), "w", at(year)), kImport));
  }
  auto workspaces = ctx_.find_all<Workspace>();
  ASSERT_TRUE(workspaces);
  std::vector<std::string> ids;
  for (const auto& w : *workspaces) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"wk_2004", "wk_2003", "wk_2002"}));

  // A response's events read oldest first.
  for (const int year : {2002, 2004, 2003}) {
    HttpResponseEvent event;
    event.id = "re_" + std::to_string(year);
    event.response_id = "rs_1";
    event.created_at = event.updated_at = at(year);
    ASSERT_TRUE(ctx_.upsert(event, kImport));
  }
  auto events = ctx_.find_many<HttpResponseEvent>("response_id", "rs_1");
  ASSERT_TRUE(events);
  ids.clear();
  for (const auto& e : *events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"re_2002", "re_2003", "re_2004"}));
}

TEST_F(DbContextTest, FilteredListsMatchExactlyAndHonourTheLimit) {
  const struct {
    const char* id;
    const char* workspace;
    std::optional<std::string> folder;
    int year;
  } rows[] = {{"rq_1", "wk_1", "fl_1", 2001},
              {"rq_2", "wk_1", std::nullopt, 2002},
              {"rq_3", "wk_1", "fl_1", 2003},
              {"rq_4", "WK_1", "", 2004}};
  for (const auto& r : rows) {
    HttpRequest request;
    request.id = r.id;
    request.workspace_id = r.workspace;
    request.folder_id = r.folder;
    request.created_at = request.updated_at = at(r.year);
    ASSERT_TRUE(ctx_.upsert(request, kImport));
  }
  const auto ids = [](const std::vector<HttpRequest>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  struct Case {
    const char* column;
    std::string value;
    std::optional<std::uint64_t> limit;
    Ids expected;
  };
  const Case cases[] = {
      {"workspace_id", "wk_1", std::nullopt, {"rq_3", "rq_2", "rq_1"}},
      {"workspace_id", "wk_1", 2, {"rq_3", "rq_2"}},
      {"workspace_id", "wk_1", 0, {}},
      {"workspace_id", "wk_1", 10, {"rq_3", "rq_2", "rq_1"}},
      {"workspace_id", "wk_9", std::nullopt, {}},
      {"workspace_id", "wk_1' OR '1'='1", std::nullopt, {}},
      {"folder_id", "fl_1", std::nullopt, {"rq_3", "rq_1"}},
      {"folder_id", "", std::nullopt, {"rq_4"}},  // NULL never matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    auto list = ctx_.find_many<HttpRequest>(c.column, c.value, c.limit);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(ids(*list), c.expected);
  }
  auto too_far = ctx_.find_many<HttpRequest>(
      "workspace_id", "wk_1", std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().kind(), ModelError::Kind::SqlError);
}

TEST_F(DbContextTest, DeletesCountTheirOwnRows) {
  for (const char* id : {"rq_1", "rq_2", "rq_3"}) {
    HttpRequest request;
    request.id = id;
    request.workspace_id = std::string_view(id) == "rq_3" ? "wk_2" : "wk_1";
    ASSERT_TRUE(ctx_.upsert(request, kWindow));
  }
  HttpRequest other_fields;
  other_fields.id = "rq_1";
  other_fields.name = "not what is stored";
  EXPECT_EQ(ctx_.delete_record(other_fields), 1u);
  EXPECT_EQ(ctx_.delete_record(other_fields), 0u);
  EXPECT_EQ(ctx_.delete_record(HttpRequest{}), 0u);
  EXPECT_EQ(ctx_.delete_where<HttpRequest>("workspace_id", "WK_1"), 0u);
  EXPECT_EQ(ctx_.delete_where<HttpRequest>("workspace_id", "wk_1"), 1u);
  auto left = ctx_.find_all<HttpRequest>();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "rq_3");
}

TEST(DbContextPooled, DeletesCascadeThroughForeignKeysOfPooledConnections) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quib_db_context_" + std::to_string(::getpid()) + ".sqlite");
  std::filesystem::remove(path);
  database::PoolOptions options;
  options.path = path.string();
  options.max_size = 1;
  auto pool = database::DbPool::open(options);
  ASSERT_TRUE(pool);
  {
    DbContext ctx(must(pool->get()));
    create_table<Workspace>(ctx.connection());
    must(ctx.connection().execute(
        "CREATE TABLE children (id TEXT REFERENCES workspaces(id) ON DELETE CASCADE)"));
    ASSERT_TRUE(ctx.upsert(workspace("wk_1", "a"), kWindow));
    must(ctx.connection().execute("INSERT INTO children VALUES ('wk_1'), ('wk_1')"));
    EXPECT_EQ(ctx.delete_record(workspace("wk_1", "")), 1u);
    EXPECT_EQ(std::get<std::int64_t>(cell(ctx.connection(), "SELECT count(*) FROM children")), 0);
  }
  // The context handed its connection back.
  EXPECT_EQ(pool->idle_count(), 1u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quib::models
