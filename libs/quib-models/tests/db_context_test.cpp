/*
 * Exercises the typed record layer over SQLite: reads go through a DbContext on a connection,
 * writes through a DbWriteContext bound to an open transaction. OneShot joins the two, so a test
 * can read and write through one object while its writes still run inside a transaction. One
 * fixture uses bare in-memory tables generated from the record schemas, where no foreign key gets
 * in the way. The other runs the migrations with foreign keys on, so cascades and refused writes
 * show. Many tests also query the connection directly, to check the stored rows or the statement
 * cache apart from what the layer returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "row_checks.hpp"
#include "quib/models/db_context.hpp"
#include "quib/models/migrate.hpp"

namespace quib::models {
namespace {

using database::Connection;
using database::Value;

// The table laid out from the record's own columns: `model` defaults to the kind tag, `id` is
// the key, `deleted_at` stands for the columns no binding writes.
template <class T>
void create_table(Connection& db) {
  // The generated columns carry no declared type, so SQLite gives them no text or numeric affinity
  // and keeps each value in the form it was bound.
  const RecordKind& kind = record_kind<T>();
  std::string sql = "CREATE TABLE \"" + std::string(kind.table) +
                    "\" (model TEXT NOT NULL DEFAULT '" + std::string(kind.model) +
                    "', id TEXT NOT NULL PRIMARY KEY, deleted_at TEXT";
  // `model` and `id` are declared above with their constraints; naming them a second time would
  // make CREATE TABLE fail.
  for (const auto& name : column_names(codec::schema_of<T>())) {
    if (name != "model" && name != "id") sql += ", \"" + name + "\"";
  }
  must(db.execute(sql + ")"));
}

// Returns the first column of the first row, and a default Value when the query yields no row.
// Later rows are ignored, so a query that can match several needs a WHERE or a count to be
// meaningful.
Value cell(Connection& db, const std::string& sql) {
  auto statement = must(db.prepare(sql));
  if (!must(statement.step())) return {};
  return statement.row().value(0);
}

// Sets just the year and the second and leaves the other fields at their defaults. Tests get
// distinct, comparable times this way; in_year(1970, 1) is one second past the epoch.
DateTime in_year(int year, std::uint8_t second = 0) {
  DateTime t;
  t.year = year;
  t.second = second;
  return t;
}

// Both times get the same value. The default DateTime{} counts as no time given, so upsert stamps
// the current time whatever the source.
Workspace workspace(std::string id, std::string name, DateTime created = {}) {
  Workspace w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.created_at = created;
  w.updated_at = created;
  return w;
}

// A window source makes upsert stamp the current time, while an import keeps the times the record
// carries. Tests that depend on known years therefore have to write with kImportUpdate.
const UpdateSource kWindowSource = UpdateSourceWindow{"main"};
const UpdateSource kImportUpdate = UpdateSourceImport{};

// Reads over a connection, and each write in a transaction of its own that commits when the
// write succeeds (as a write transaction of one write would).
class OneShot : public DbContext {
 public:
  // The base class reads over the connection; the reference kept here serves to begin
  // transactions. The connection must outlive this object.
  explicit OneShot(Connection& connection) : DbContext(connection), connection_(connection) {}

  template <class T>
  auto upsert(const T& record, const UpdateSource& source) {
    return write([&](DbWriteContext& w) { return w.upsert(record, source); });
  }
  template <class T>
  auto delete_record(const T& record) {
    return write([&](DbWriteContext& w) { return w.delete_record(record); });
  }
  template <class T>
  auto delete_where(std::string_view column, std::string_view value) {
    return write([&](DbWriteContext& w) { return w.template delete_where<T>(column, value); });
  }

 private:
  // Runs one write in a fresh transaction and hands its result back unchanged, error included. No
  // other transaction may be open on the connection, because SQLite does not nest BEGIN.
  template <class Write>
  auto write(Write&& run) -> decltype(run(std::declval<DbWriteContext&>())) {
    auto transaction = must(database::Transaction::begin(connection_));
    DbWriteContext context(transaction);
    auto result = run(context);
    // A failed write skips the commit; the transaction then rolls back as it leaves scope, so the
    // connection is free for the next write and the error reaches the caller.
    if (result) must(transaction.commit());
    return result;
  }

  Connection& connection_;
};

class DbContextTest : public ::testing::Test {
 protected:
  // No table is made for Plugin here. RejectedRowsAndBrokenSchemaAreNotMissingRecords relies on
  // that gap to provoke an unknown-table error, so adding one would break it.
  void SetUp() override {
    create_table<Workspace>(db_);
    create_table<Folder>(db_);
    create_table<KeyValue>(db_);
    create_table<HttpRequest>(db_);
    create_table<HttpResponseEvent>(db_);
    create_table<Settings>(db_);
  }

  Connection db_ = must(Connection::open(":memory:"));
  // Holds a reference to db_, so it must stay declared after it: members are built in declaration
  // order and destroyed in reverse.
  OneShot ctx_{db_};
};

// One kind's binding against its record's field table (a function, not a template: it runs
// for all twenty kinds).
void expect_binding_matches_record(const RecordKind& kind, const codec::Schema& schema) {
  SCOPED_TRACE(std::string(kind.model));
  // `model` and `id` are left out because neither column list of a kind may name them; a list that
  // did would make the two sets differ below.
  std::set<std::string> stored;
  for (const auto& name : column_names(schema)) {
    if (name != "model" && name != "id") stored.insert(name);
  }
  // `created_at` belongs to neither list, so it is seeded here. A list that names it fails the
  // insert check, just as a column present in both lists does: insert() reports false in `.second`
  // for a duplicate.
  std::set<std::string> written{"created_at"};
  for (auto c : kind.update_columns) EXPECT_TRUE(written.insert(std::string(c)).second) << c;
  for (auto c : kind.insert_only) EXPECT_TRUE(written.insert(std::string(c)).second) << c;
  EXPECT_EQ(written, stored);
  // Fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(kind.update_columns.empty());
  EXPECT_EQ(kind.update_columns.front(), "updated_at");
  EXPECT_EQ(kind.id_column, "id");
}

TEST(RecordKinds, WriteExactlyEachRecordsStoredColumns) {
  // The index sequence turns the variant's alternatives into one call per record type through a
  // comma fold, so a type added to AnyModel is checked without touching this test.
  []<std::size_t... I>(std::index_sequence<I...>) {
    (expect_binding_matches_record(record_kind<std::variant_alternative_t<I, AnyModel>>(),
                                   codec::schema_of<std::variant_alternative_t<I, AnyModel>>()),
     ...);
  }(std::make_index_sequence<std::variant_size_v<AnyModel>>());
  EXPECT_EQ(record_kind<Workspace>().table, "workspaces");
  EXPECT_TRUE(record_kind<HttpResponseEvent>().ascending);
  // Together with the line above this pins HttpResponseEvent as the one kind listed oldest first.
  EXPECT_EQ(std::ranges::count_if(record_kinds(), [](const RecordKind* b) { return b->ascending; }), 1);
}

// A connection opened before another one migrated the file still lists by a new column: its
// cached schema is refreshed rather than the column refused.
TEST(DbContextSchema, ListsOnAConnectionOpenedBeforeTheTableExisted) {
  const auto dir = std::filesystem::temp_directory_path() / "quib-db-context-stale";
  // The directory name is fixed, so anything an interrupted run left behind has to go first; an
  // existing table would defeat the empty-schema start.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "db.sqlite").string();
  Connection reader = must(Connection::open(path));
  // SQLite loads the schema lazily. Without this query the reader would first load it after the
  // table was created, and the stale case would never arise.
  ASSERT_TRUE(reader.execute("SELECT count(*) FROM sqlite_schema"));  // schema cached: empty
  Connection writer = must(Connection::open(path));
  create_table<HttpRequest>(writer);
  DbContext ctx{reader};
  // The reader's cached schema still knows no http_requests table at this point. An empty list, as
  // opposed to an error, shows that the statement was prepared against the refreshed schema.
  auto listed = ctx.find_many<HttpRequest>("workspace_id", "wk_1");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  std::filesystem::remove_all(dir);
}

TEST_F(DbContextTest, UpsertInsertsUnderNewIdThenUpdatesKeepingCreation) {
  const Workspace fresh = workspace("", "first");
  auto inserted = ctx_.upsert(fresh, kWindowSource);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_TRUE(inserted->created);
  // The generated id appears in the returned record; the caller's own record is not filled in.
  // Callers must go on with `inserted->record`, or a second upsert of `fresh` would create another
  // row.
  EXPECT_TRUE(fresh.id.empty());
  const std::string id = inserted->record.id;
  // The three-character prefix plus ten generated characters make 13.
  EXPECT_TRUE(id.starts_with("wk_") && id.size() == 13) << id;
  EXPECT_EQ(inserted->record.model, "workspace");
  EXPECT_GT(inserted->record.created_at.year, 2000);

  Workspace changed = inserted->record;
  changed.name = "second";
  // A creation time changed by the caller is ignored on update: the returned record must carry the
  // stored one, not 2001.
  changed.created_at = in_year(2001);
  auto updated = ctx_.upsert(changed, kWindowSource);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->created);
  EXPECT_EQ(updated->record.name, "second");
  EXPECT_EQ(updated->record.created_at, inserted->record.created_at);
  // Still one row, so the second upsert overwrote the first and did not add to it.
  EXPECT_EQ(std::get<std::int64_t>(cell(db_, "SELECT count(*) FROM workspaces")), 1);

  // A caller-chosen id is stored as given, whatever its form.
  auto chosen = ctx_.upsert(workspace("not-a-prefixed-id", "x"), kWindowSource);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->created);
  EXPECT_EQ(chosen->record.id, "not-a-prefixed-id");
}

// Updating the row this connection inserted last: last_insert_rowid() equals the row's rowid,
// yet nothing was created.
TEST_F(DbContextTest, UpdateOfTheLastInsertedRowIsNotACreate) {
  auto first = ctx_.upsert(workspace("wk_a", "a"), kWindowSource);
  ASSERT_TRUE(first);
  // Checks that the awkward situation is really in place: if the two rowids differed, the next
  // upsert would pass without testing anything.
  ASSERT_EQ(std::get<std::int64_t>(cell(db_, "SELECT last_insert_rowid()")),
            std::get<std::int64_t>(cell(db_, "SELECT rowid FROM workspaces WHERE id = 'wk_a'")));
  auto again = ctx_.upsert(workspace("wk_a", "a2"), kWindowSource);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);

  // Several writes in one transaction too.
  auto transaction = must(database::Transaction::begin(db_));
  DbWriteContext writes(transaction);
  auto in_tx = writes.upsert(workspace("wk_a", "a3"), kWindowSource);
  auto new_in_tx = writes.upsert(workspace("wk_b", "b"), kWindowSource);
  // The results are examined after the rollback, which is possible because they hold what the
  // writes returned and do not read the table again.
  must(transaction.rollback());
  ASSERT_TRUE(in_tx && new_in_tx);
  EXPECT_FALSE(in_tx->created);
  EXPECT_TRUE(new_in_tx->created);
  // The rollback drops wk_b as well as the name "a3", so the single row left is wk_a with the name
  // committed before the transaction.
  EXPECT_EQ(std::get<std::string>(cell(db_, "SELECT name FROM workspaces")), "a2");
}

// A body nested deeper than the text reader reads would read back empty: the write is refused,
// the stored row stays as it was and no transaction is left open.
TEST_F(DbContextTest, UpsertRefusesAJsonColumnThatWouldNotReadBack) {
  HttpRequest request;
  request.id = "rq_1";
  request.body["text"] = "kept";
  ASSERT_TRUE(ctx_.upsert(request, kWindowSource));
  // The number itself adds no level. The loop wraps it in 127 arrays, and the body object that
  // holds it makes 128, one more than the 127 the error message allows.
  codec::Json deep = 1;
  for (int i = 0; i < 127; ++i) deep = codec::Json::array({std::move(deep)});
  request.body["text"] = deep;  // with the body's own object: 128 levels
  auto refused = ctx_.upsert(request, kWindowSource);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "JSON error: column body: JSON nested deeper than 127 levels cannot be stored: it "
            "would not read back");
  EXPECT_EQ(std::get<std::string>(cell(db_, "SELECT body FROM http_requests")),
            R"({"text":"kept"})");
  // SQLite refuses BEGIN inside an open transaction, so this fails if the refused upsert left its
  // own one behind.
  must(db_.execute("BEGIN"));
  must(db_.execute("ROLLBACK"));
}

TEST_F(DbContextTest, UpsertKeepsInsertOnlyAndUnboundColumns) {
  Folder folder;
  folder.id = "fl_1";
  folder.workspace_id = "wk_1";
  folder.name = "one";
  ASSERT_TRUE(ctx_.upsert(folder, kWindowSource));
  // Sets a column that upsert does not write. Were the update done by deleting and reinserting the
  // row, the mark would be lost.
  must(db_.execute("UPDATE folders SET deleted_at = 'gone'"));
  folder.workspace_id = "wk_2";
  folder.name = "two";
  auto moved = ctx_.upsert(folder, kWindowSource);
  ASSERT_TRUE(moved);
  // For a folder the workspace is insert-only: "wk_2" is dropped without an error, while the name
  // in the same write is taken. The returned record shows the stored value, not the one passed in.
  EXPECT_EQ(moved->record.workspace_id, "wk_1");
  EXPECT_EQ(moved->record.name, "two");
  EXPECT_EQ(std::get<std::string>(cell(db_, "SELECT deleted_at FROM folders")), "gone");

  // Requests do move between workspaces.
  HttpRequest request;
  request.id = "rq_1";
  request.workspace_id = "wk_1";
  ASSERT_TRUE(ctx_.upsert(request, kWindowSource));
  request.workspace_id = "wk_2";
  EXPECT_EQ(ctx_.upsert(request, kWindowSource)->record.workspace_id, "wk_2");

  // A key value's namespace and key are fixed at insertion too, so an upsert with the same id can
  // change its value but cannot rename the entry.
  KeyValue kv;
  kv.id = "kv_1";
  kv.namespace_ = "global";
  kv.key = "k";
  kv.value = "1";
  ASSERT_TRUE(ctx_.upsert(kv, kWindowSource));
  kv.namespace_ = "other";
  kv.key = "k2";
  kv.value = "2";
  auto stored = ctx_.upsert(kv, kWindowSource);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.namespace_, "global");
  EXPECT_EQ(stored->record.key, "k");
  EXPECT_EQ(stored->record.value, "2");
}

TEST_F(DbContextTest, UpsertStampsTimesBySource) {
  // `own` is put in both times of the record, and `keeps_own` says whether both must come back
  // unchanged or be replaced by the current time.
  struct Case {
    const char* name;
    UpdateSource source;
    DateTime own;
    bool keeps_own;
  };
  // Import and sync keep the record's times, with one exception: a time exactly at the epoch
  // counts as unset and is stamped. One second later, 1970 with second 1, is already a real time
  // and is kept.
  const Case cases[] = {
      {"window", UpdateSourceWindow{"w"}, in_year(2001), false},
      {"background", UpdateSourceBackground{}, in_year(2001), false},
      {"plugin", UpdateSourcePlugin{}, in_year(2001), false},
      {"import", UpdateSourceImport{}, in_year(2001), true},
      {"sync", UpdateSourceSync{}, in_year(2001), true},
      {"import at epoch", UpdateSourceImport{}, DateTime{}, false},
      {"sync one second past epoch", UpdateSourceSync{}, in_year(1970, 1), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids follow the position in the table, from wk_0 to wk_6. The update after the loop depends
    // on wk_3 being the "import" row stored with 2001, so the order of the cases matters.
    auto stored = ctx_.upsert(workspace("wk_" + std::to_string(n++), "w", c.own), c.source);
    ASSERT_TRUE(stored);
    for (const DateTime& t : {stored->record.created_at, stored->record.updated_at}) {
      if (c.keeps_own) {
        EXPECT_EQ(t, c.own);
      } else {
        // The exact stamp depends on the clock, so the test settles for a year well past the 2001
        // and epoch values the cases supply.
        EXPECT_GT(t.year, 2020);
      }
    }
  }
  // An update by import keeps the stored creation time but takes its own updated_at.
  Workspace later = workspace("wk_3", "w", in_year(2005));
  auto updated = ctx_.upsert(later, kImportUpdate);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->record.created_at, in_year(2001));
  EXPECT_EQ(updated->record.updated_at, in_year(2005));
}

TEST_F(DbContextTest, SettingsNeedTheirFixedId) {
  // Settings cannot get a generated id, so an empty one is refused before any row is stored, where
  // a workspace would receive a fresh id.
  Settings settings;
  auto refused = ctx_.upsert(settings, kWindowSource);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload(), "Settings does not have unique IDs");
  EXPECT_EQ(std::get<std::int64_t>(cell(db_, "SELECT count(*) FROM settings")), 0);

  settings.id = "default";
  auto stored = ctx_.upsert(settings, kWindowSource);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->created);
  auto found = ctx_.find_optional<Settings>("id", "default");
  // Two levels are checked: the outer value says the lookup worked, the inner one that a row was
  // found. Dereferencing twice below needs both.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "default");
}

TEST_F(DbContextTest, FindOneReportsMissingRowsWithQuotedValue) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_A", "a"), kWindowSource));
  EXPECT_EQ(ctx_.find_one<Workspace>("id", "wk_A")->name, "a");

  struct Case {
    std::string_view value;
    std::string_view payload;
  };
  // The payload shows the value in quotes with escapes: a"b\c appears as a\"b\\c, and a line break
  // appears as a backslash and an n, since the expected strings are raw literals.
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
    // The same missing row is a success holding an empty optional here, where find_one returns an
    // error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(ctx_.find_one<Workspace>("id", "x").error().message(),
            R"(Model not found: table "workspaces" id == "x")");
}

TEST_F(DbContextTest, RejectedRowsAndBrokenSchemaAreNotMissingRecords) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_1", "a"), kWindowSource));
  must(db_.execute("UPDATE workspaces SET name = x'00'"));  // a blob where text belongs
  auto rejected = ctx_.find_one<Workspace>("id", "wk_1");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), ModelError::Kind::SqlError);
  // A damaged row is an error, never "absent": a caller would store a fresh record over it.
  auto damaged = ctx_.find_optional<Workspace>("id", "wk_1");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), ModelError::Kind::SqlError);
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_EQ(ctx_.find_all<Workspace>().error().kind(), ModelError::Kind::SqlError);

  // A lookup whose statement cannot be prepared reports the Database kind with a fixed prefix, so
  // a broken schema can be told apart from a missing row, which is ModelNotFound, and from a
  // damaged one, which is SqlError.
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
  EXPECT_EQ(ctx_.upsert(Plugin{}, kWindowSource).error().kind(), ModelError::Kind::SqlError);
  EXPECT_EQ(ctx_.delete_record(Plugin{}).error().kind(), ModelError::Kind::SqlError);
}

TEST_F(DbContextTest, ListsComeInTheirDefaultOrder) {
  EXPECT_TRUE(ctx_.find_all<Workspace>()->empty());
  // The years go in neither ascending nor descending, so a list returned in insertion order would
  // fail whichever direction is expected.
  for (const int year : {2002, 2004, 2003}) {
    ASSERT_TRUE(
        ctx_.upsert(workspace("wk_" + std::to_string(year), "w", in_year(year)), kImportUpdate));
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
    event.created_at = event.updated_at = in_year(year);
    ASSERT_TRUE(ctx_.upsert(event, kImportUpdate));
  }
  auto events = ctx_.find_many<HttpResponseEvent>("response_id", "rs_1");
  ASSERT_TRUE(events);
  ids.clear();
  for (const auto& e : *events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"re_2002", "re_2003", "re_2004"}));
}

TEST_F(DbContextTest, FilteredListsMatchExactlyAndHonourTheLimit) {
  // The fourth row differs from the others in letter case and has an empty folder, and the second
  // has none at all. This separates exact matching from case folding, and an empty string from
  // NULL.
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
    request.created_at = request.updated_at = in_year(r.year);
    ASSERT_TRUE(ctx_.upsert(request, kImportUpdate));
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
  // Results are newest first, so a limit of 2 keeps rq_3 and rq_2. A limit of 0 means no rows, not
  // unlimited, and 10 exceeds the three matches harmlessly. The value containing quotes matches
  // nothing because it is compared as plain text.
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
  // The limit here is 2^63, one past what SQLite's signed 64-bit integer holds. It must be
  // refused: wrapped around it would be negative, which SQLite reads as no limit.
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
    ASSERT_TRUE(ctx_.upsert(request, kWindowSource));
  }
  // Deletion goes by id alone; the differing name does not keep the row.
  HttpRequest other_fields;
  other_fields.id = "rq_1";
  other_fields.name = "not what is stored";
  EXPECT_EQ(ctx_.delete_record(other_fields), 1u);
  // Deleting a row that is already gone is a success with a count of zero, and so is a record with
  // an empty id.
  EXPECT_EQ(ctx_.delete_record(other_fields), 0u);
  EXPECT_EQ(ctx_.delete_record(HttpRequest{}), 0u);
  EXPECT_EQ(ctx_.delete_where<HttpRequest>("workspace_id", "WK_1"), 0u);
  // Two rows had this workspace, but rq_1 was deleted above, so rq_2 is the one left to count.
  EXPECT_EQ(ctx_.delete_where<HttpRequest>("workspace_id", "wk_1"), 1u);
  auto left = ctx_.find_all<HttpRequest>();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "rq_3");
}

TEST(DbContextPooled, DeletesCascadeThroughForeignKeysOfPooledConnections) {
  // The process id in the name keeps test runs going on at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("quib_db_context_" + std::to_string(::getpid()) + ".sqlite");
  std::filesystem::remove(path);
  database::PoolOptions options;
  options.path = path.string();
  // With a single connection in the pool, the idle count after the block tells exactly whether
  // that connection came back.
  options.max_size = 1;
  auto pool = database::DbPool::open(options);
  ASSERT_TRUE(pool);
  {
    database::PooledConnection connection = must(pool->get());
    // Declared after the pooled connection and so destroyed before it is returned.
    OneShot ctx(connection.get());
    create_table<Workspace>(connection.get());
    // SQLite enforces foreign keys per connection and has to be told to. The emptied table below
    // therefore shows that connections from the pool come with enforcement on.
    must(connection->execute(
        "CREATE TABLE children (id TEXT REFERENCES workspaces(id) ON DELETE CASCADE)"));
    ASSERT_TRUE(ctx.upsert(workspace("wk_1", "a"), kWindowSource));
    must(connection->execute("INSERT INTO children VALUES ('wk_1'), ('wk_1')"));
    // Two child rows vanish with the workspace, yet the count is 1: cascaded rows are not
    // included.
    EXPECT_EQ(ctx.delete_record(workspace("wk_1", "")), 1u);
    EXPECT_EQ(std::get<std::int64_t>(cell(connection.get(), "SELECT count(*) FROM children")), 0);
  }
  // The context handed its connection back.
  EXPECT_EQ(pool->idle_count(), 1u);
  std::filesystem::remove(path);
}

// The table layer over the schema the migrations build, with foreign keys on.
class DbContextSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    must(database::init_connection(db_));
    ASSERT_TRUE(register_sql_functions(db_));
    auto migrated = run_migrations(db_);
    ASSERT_TRUE(migrated) << migrated.error().message();
  }

  // The table name is joined into the text because SQL parameters can stand for values but not for
  // names.
  std::int64_t count(const std::string& table) {
    return std::get<std::int64_t>(cell(db_, "SELECT count(*) FROM " + table));
  }

  // A workspace, a request of it and three responses of that request, each with `events`
  // events.
  void add_history(const std::string& ws, int events) {
    // Parents are written before the rows that refer to them, as the foreign keys demand:
    // workspace, request, responses, then events.
    ASSERT_TRUE(ctx_.upsert(workspace(ws, ws), kWindowSource));
    HttpRequest request;
    request.id = "rq_" + ws;
    request.workspace_id = ws;
    ASSERT_TRUE(ctx_.upsert(request, kWindowSource));
    for (int r = 0; r < 3; ++r) {
      HttpResponse response;
      // The index follows the workspace name directly, so the first response of wk_1 is rs_wk_10
      // and its first event is rs_wk_10_0. Tests below spell out such ids.
      response.id = "rs_" + ws + std::to_string(r);
      response.workspace_id = ws;
      response.request_id = request.id;
      ASSERT_TRUE(ctx_.upsert(response, kWindowSource));
      for (int e = 0; e < events; ++e) {
        HttpResponseEvent event;
        event.id = response.id + "_" + std::to_string(e);
        event.workspace_id = ws;
        event.response_id = response.id;
        ASSERT_TRUE(ctx_.upsert(event, kWindowSource));
      }
    }
  }

  Connection db_ = must(Connection::open(":memory:"));
  OneShot ctx_{db_};
};

using Lister =
    std::function<std::expected<std::size_t, ModelError>(DbContext&, std::string_view,
                                                         std::optional<std::uint64_t>)>;
// Gives find_many for one record type a signature shared by all types, so that a table of cases
// can hold them side by side. The row count replaces the typed list, and errors pass through.
template <class T>
Lister lister() {
  return [](DbContext& ctx, std::string_view column, std::optional<std::uint64_t> limit)
             -> std::expected<std::size_t, ModelError> {
    auto list = ctx.find_many<T>(column, "x", limit);
    if (!list) return std::unexpected(list.error());
    return list->size();
  };
}

// Each list the model queries make, run against the real schema; the statement it leaves in
// the connection's cache shows its exact text.
TEST_F(DbContextSchemaTest, EveryFilteredListRunsItsStatement) {
  struct Case {
    const char* table;
    const char* column;
    Lister list;
    // Newest first unless the case says otherwise; http_response_events is the case that does.
    const char* order = "DESC";
  };
  const Case cases[] = {
      {"environments", "workspace_id", lister<Environment>()},
      {"environments", "parent_id", lister<Environment>()},
      {"folders", "workspace_id", lister<Folder>()},
      {"folders", "folder_id", lister<Folder>()},
      {"http_requests", "workspace_id", lister<HttpRequest>()},
      {"http_requests", "folder_id", lister<HttpRequest>()},
      {"grpc_requests", "workspace_id", lister<GrpcRequest>()},
      {"grpc_requests", "folder_id", lister<GrpcRequest>()},
      {"websocket_requests", "workspace_id", lister<WebsocketRequest>()},
      {"websocket_requests", "folder_id", lister<WebsocketRequest>()},
      {"http_responses", "workspace_id", lister<HttpResponse>()},
      {"http_responses", "request_id", lister<HttpResponse>()},
      {"http_response_events", "response_id", lister<HttpResponseEvent>(), "ASC"},
      {"grpc_connections", "workspace_id", lister<GrpcConnection>()},
      {"grpc_connections", "request_id", lister<GrpcConnection>()},
      {"grpc_events", "connection_id", lister<GrpcEvent>()},
      {"websocket_connections", "workspace_id", lister<WebsocketConnection>()},
      {"websocket_connections", "request_id", lister<WebsocketConnection>()},
      {"websocket_events", "connection_id", lister<WebsocketEvent>()},
      {"cookie_jars", "workspace_id", lister<CookieJar>()},
      {"workspace_metas", "workspace_id", lister<WorkspaceMeta>()},
      {"import_sources", "workspace_id", lister<ImportSource>()},
      {"import_sources", "origin", lister<ImportSource>()},
  };
  for (const Case& c : cases) {
    // This has to match the layer's statement character for character, since the cache is asked by
    // text. A change to how lists are built must be repeated here.
    const std::string text = std::string("SELECT * FROM \"") + c.table + "\" WHERE \"" +
                             c.column + "\" = ? ORDER BY \"created_at\" " + c.order;
    SCOPED_TRACE(text);
    // An expected compares equal to a plain number only when it holds a value, so this rejects an
    // error as well as a wrong count.
    EXPECT_EQ(c.list(ctx_, c.column, std::nullopt), 0u);
    // The limit itself is bound, not written into the text, which is why the cached statement ends
    // in LIMIT ? and not in the number 3.
    EXPECT_EQ(c.list(ctx_, c.column, 3), 0u);
    EXPECT_TRUE(db_.is_cached(text));
    EXPECT_TRUE(db_.is_cached(text + " LIMIT ?"));
  }
}

// Wraps either form of deletion for one record type. The values "wk_x" and "missing" belong to no
// stored row, so each deletion runs in full and must count zero.
template <class T>
std::function<std::expected<std::uint64_t, ModelError>(OneShot&)> deleter(bool by_workspace) {
  return [by_workspace](OneShot& ctx) -> std::expected<std::uint64_t, ModelError> {
    if (by_workspace) return ctx.delete_where<T>("workspace_id", "wk_x");
    T record;
    record.id = "missing";
    return ctx.delete_record(record);
  };
}

TEST_F(DbContextSchemaTest, EveryDeleteRunsItsStatementAndMissingRowsCountZero) {
  struct Case {
    const char* table;
    bool by_workspace;
    std::function<std::expected<std::uint64_t, ModelError>(OneShot&)> remove;
  };
  const Case cases[] = {
      {"environments", false, deleter<Environment>(false)},
      {"grpc_requests", false, deleter<GrpcRequest>(false)},
      {"http_requests", false, deleter<HttpRequest>(false)},
      {"http_responses", false, deleter<HttpResponse>(false)},
      {"grpc_connections", false, deleter<GrpcConnection>(false)},
      {"websocket_requests", false, deleter<WebsocketRequest>(false)},
      {"websocket_connections", false, deleter<WebsocketConnection>(false)},
      {"folders", false, deleter<Folder>(false)},
      {"plugins", false, deleter<Plugin>(false)},
      {"key_values", false, deleter<KeyValue>(false)},
      {"cookie_jars", false, deleter<CookieJar>(false)},
      {"sync_states", false, deleter<SyncState>(false)},
      {"workspaces", false, deleter<Workspace>(false)},
      {"environments", true, deleter<Environment>(true)},
      {"grpc_requests", true, deleter<GrpcRequest>(true)},
      {"http_requests", true, deleter<HttpRequest>(true)},
      {"http_responses", true, deleter<HttpResponse>(true)},
      {"import_sources", true, deleter<ImportSource>(true)},
      {"workspace_metas", true, deleter<WorkspaceMeta>(true)},
      {"grpc_connections", true, deleter<GrpcConnection>(true)},
      {"websocket_events", true, deleter<WebsocketEvent>(true)},
      {"websocket_requests", true, deleter<WebsocketRequest>(true)},
      {"http_response_events", true, deleter<HttpResponseEvent>(true)},
      {"websocket_connections", true, deleter<WebsocketConnection>(true)},
      {"graphql_introspections", true, deleter<GraphQlIntrospection>(true)},
      {"folders", true, deleter<Folder>(true)},
      {"cookie_jars", true, deleter<CookieJar>(true)},
      {"grpc_events", true, deleter<GrpcEvent>(true)},
      {"sync_states", true, deleter<SyncState>(true)},
  };
  // Gives the deletes something to hit by mistake: one workspace, one request and three responses
  // without events. The counts after the loop show that none of the statements reached them.
  add_history("wk_1", 0);
  for (const Case& c : cases) {
    const std::string text = std::string("DELETE FROM \"") + c.table + "\" WHERE \"" +
                             (c.by_workspace ? "workspace_id" : "id") + "\" = ?";
    SCOPED_TRACE(text);
    auto removed = c.remove(ctx_);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(db_.is_cached(text));
  }
  EXPECT_EQ(count("workspaces"), 1);
  EXPECT_EQ(count("http_responses"), 3);
}

TEST_F(DbContextSchemaTest, DeletesCascadeUncountedAndUnjournalled) {
  // Three responses with five events each give 15 events for wk_1, and three with one each give 3
  // for wk_2, 18 in all.
  add_history("wk_1", 5);
  add_history("wk_2", 1);
  // Taken after the history is in place, so the final comparison covers the deletes alone: neither
  // they nor their cascades may add a row to model_changes.
  const auto changes = count("model_changes");

  HttpResponse response;
  response.id = "rs_wk_10";
  // The response's five events go with it but are not counted.
  EXPECT_EQ(ctx_.delete_record(response), 1u);
  EXPECT_EQ(std::get<std::int64_t>(cell(
                db_, "SELECT count(*) FROM http_response_events WHERE response_id = 'rs_wk_10'")),
            0);
  // Of wk_1's 15 events 10 remain, from two responses, plus the 3 of wk_2.
  EXPECT_EQ(count("http_response_events"), 2 * 5 + 3);

  // The earlier delete left wk_1 with two responses. Their ten events go too, leaving the three
  // events of wk_2.
  EXPECT_EQ(ctx_.delete_where<HttpResponse>("workspace_id", "wk_1"), 2u);
  EXPECT_EQ(count("http_responses"), 3);
  EXPECT_EQ(count("http_response_events"), 3);
  EXPECT_EQ(count("model_changes"), changes);
}

// With SQLite's legacy reading a quoted unknown name is the text 'workspace_idd', which would
// match, or delete, the rows that hold that very text.
TEST_F(DbContextSchemaTest, UnknownColumnsFailInsteadOfMatchingTheirOwnName) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_1", "a"), kWindowSource));
  Folder folder;
  folder.id = "fl_1";
  folder.workspace_id = "wk_1";
  ASSERT_TRUE(ctx_.upsert(folder, kWindowSource));
  // The value repeats the misspelt column name on purpose. If the quoted name were read as text,
  // the condition would hold for every row: this would list the folder and the delete below would
  // remove it.
  auto listed = ctx_.find_many<Folder>("workspace_idd", "workspace_idd");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ModelError::Kind::SqlError);
  auto removed = ctx_.delete_where<Folder>("workspace_idd", "workspace_idd");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), ModelError::Kind::SqlError);
  EXPECT_EQ(count("folders"), 1);
  // The connection's own reading is left as it was.
  EXPECT_EQ(std::get<std::string>(cell(db_, "SELECT \"left as text\"")), "left as text");
}

TEST_F(DbContextSchemaTest, RefusedRemovalIsAnSqlErrorAndUndoneWithTheTransaction) {
  add_history("wk_1", 0);
  {
    auto transaction = must(database::Transaction::begin(db_));
    DbWriteContext writes(transaction);
    ASSERT_TRUE(writes.delete_where<HttpResponse>("workspace_id", "wk_1"));
    // Makes SQLite refuse writes from here on without ending the transaction, so the second
    // removal fails after the first has succeeded.
    must(db_.execute("PRAGMA query_only = ON"));
    auto refused = writes.delete_record(workspace("wk_1", ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ModelError::Kind::SqlError);
    must(transaction.rollback());
  }
  // The setting belongs to the connection, not the transaction, so the rollback did not reset it.
  must(db_.execute("PRAGMA query_only = OFF"));
  EXPECT_EQ(count("workspaces"), 1);
  // The three responses removed by the successful first write are back, because it shared the
  // transaction with the refused one.
  EXPECT_EQ(count("http_responses"), 3);
}

// An overwrite the schema refuses (a move to a workspace that does not exist) fails as a whole,
// alone and among other writes of a transaction: the stored row stays as it was.
TEST_F(DbContextSchemaTest, RefusedOverwriteLeavesTheStoredRow) {
  add_history("wk_1", 0);
  HttpRequest request = ctx_.find_one<HttpRequest>("id", "rq_wk_1").value();
  request.name = "renamed";
  request.workspace_id = "wk_missing";
  auto refused = ctx_.upsert(request, kWindowSource);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ModelError::Kind::SqlError);
  EXPECT_NE(refused.error().message().find("FOREIGN KEY"), std::string::npos)
      << refused.error().message();

  // Declared outside the block so that the result can be examined once the transaction has gone.
  std::expected<Upserted<HttpRequest>, ModelError> after;
  {
    auto transaction = must(database::Transaction::begin(db_));
    DbWriteContext writes(transaction);
    // The failure undoes this one write and must leave the transaction usable, which the corrected
    // upsert after it proves.
    EXPECT_FALSE(writes.upsert(request, kWindowSource));
    request.workspace_id = "wk_1";
    after = writes.upsert(request, kWindowSource);  // the transaction goes on
  }  // and rolls back
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(after->created);
  EXPECT_EQ(after->record.name, "renamed");

  const HttpRequest stored = ctx_.find_one<HttpRequest>("id", "rq_wk_1").value();
  // The corrected write did succeed, but its transaction was never committed, so the name is still
  // the empty one from add_history.
  EXPECT_EQ(stored.name, "");
  EXPECT_EQ(stored.workspace_id, "wk_1");
  EXPECT_EQ(count("http_requests"), 1);
}

TEST_F(DbContextSchemaTest, ListsIgnoreDeletedMarksAndKeepTies) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_1", "a"), kWindowSource));
  for (const char* id : {"fl_1", "fl_2"}) {
    Folder folder;
    folder.id = id;
    folder.workspace_id = "wk_1";
    // Equal creation times make a tie in the sort order. Both rows must still be listed, but which
    // comes first is not fixed, hence the comparison as sets.
    folder.created_at = folder.updated_at = in_year(2001);
    ASSERT_TRUE(ctx_.upsert(folder, kImportUpdate));
  }
  must(db_.execute("UPDATE folders SET deleted_at = '2002-01-01 00:00:00' WHERE id = 'fl_1'"));
  auto folders = ctx_.find_many<Folder>("workspace_id", "wk_1");
  ASSERT_TRUE(folders);
  std::set<std::string> ids;
  for (const auto& f : *folders) ids.insert(f.id);
  EXPECT_EQ(ids, (std::set<std::string>{"fl_1", "fl_2"}));
}

// Every operation gives its statement back reset: one left stepping would keep the table
// locked against the drop.
TEST_F(DbContextTest, OperationsLeaveNoStatementRunningAndReuseTheirs) {
  ASSERT_TRUE(ctx_.upsert(workspace("wk_1", "a"), kWindowSource));
  ASSERT_TRUE(ctx_.upsert(workspace("wk_2", "b"), kWindowSource));
  // A second round over the same operations would raise the count below if any of them prepared a
  // new statement each time. wk_3 is created and removed within a round, so both rounds do the
  // same work.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ctx_.find_optional<Workspace>("id", "wk_1"));
    ASSERT_TRUE(ctx_.find_one<Workspace>("id", "wk_2"));
    ASSERT_TRUE(ctx_.find_many<Workspace>("name", "a", 1));
    ASSERT_TRUE(ctx_.find_all<Workspace>());
    ASSERT_TRUE(ctx_.upsert(workspace("wk_3", "c"), kWindowSource));
    ASSERT_TRUE(ctx_.delete_where<Workspace>("name", "c"));
  }
  // The two lookups share one text; upsert uses two; the writes' BEGIN and COMMIT are two more.
  EXPECT_EQ(db_.cached_count(), 8u);
  EXPECT_TRUE(db_.execute("DROP TABLE workspaces"));
}

}  // namespace
}  // namespace quib::models
