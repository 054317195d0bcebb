// The main migration files on their own, without the runner: applied in version order to an
// in-memory database, each in its own transaction with foreign keys on, they must build the
// schema of golden/schema.txt (written from the table definitions, not from the migrations) and
// carry the rows of an older database over as their data steps say.
#include <gtest/gtest.h>

#include <span>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quib/database/sqlite.hpp"
#include "schema_snapshot.hpp"

#ifndef QUIB_MIGRATIONS_DIR
#error "QUIB_MIGRATIONS_DIR must name the directory of the main migration files"
#endif

namespace quib::models {
namespace {

namespace fs = std::filesystem;

// Reads the migration scripts into memory, sorts them and replays them against an in-memory SQLite
// database, stopping at chosen versions. At a stop, a test inserts rows in the table shape of that
// moment, resumes, and compares query results as plain text. The fixture shares one connection, a
// position in the script list and an id counter between these steps. The position only moves
// forward, so rows meant for a data step must be inserted before the call that applies it.
struct SqlFile {
  std::string name;
  std::string version;
  std::string sql;
};

using test_support::read_file;

// The files in name order, with CR LF line ends as the program embeds them.
std::vector<SqlFile> migration_files() {
  std::vector<SqlFile> files;
  for (const auto& entry : fs::directory_iterator(QUIB_MIGRATIONS_DIR)) {
    if (entry.path().extension() != ".sql") continue;
    const std::string name = entry.path().filename().string();
    std::string sql;
    for (const char c : read_file(entry.path())) {
      // Every CR is dropped and every LF becomes CR LF, so a checkout with either line end gives
      // the same text: "a\nb" and "a\r\nb" both end up as "a\r\nb".
      if (c == '\n') sql += '\r';
      if (c != '\r') sql += c;
    }
    // The version is the text before the first underscore: "20230225181302_init.sql" gives
    // "20230225181302". A name without an underscore would become its own version, extension
    // included; the name pattern in the first test rules that out.
    files.push_back({name, name.substr(0, name.find('_')), std::move(sql)});
  }
  // A directory iterator promises no order. Sorting by name also sorts by version, because each
  // name starts with 14 digits.
  std::ranges::sort(files, {}, &SqlFile::name);
  return files;
}

// Stand-in for the runner's id generator: the prefix, "_" and ten characters of the id
// alphabet, different on every call.
database::Value prefixed_id(std::uint64_t& counter, std::span<const database::Value> args) {
  static constexpr std::string_view kAlphabet =
      "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  // The counter is multiplied by a constant and written in base 57, lowest digit first. The first
  // call gives 7919, so digits 53, 24 and 2, then zeros: prefix "kv" yields "kv_Wr42222222".
  // Different counts give different ids as long as the product stays below 57 to the tenth power.
  std::uint64_t n = ++counter * 7919;
  std::string id = std::get<std::string>(args[0]);
  id += '_';
  for (int i = 0; i < 10; ++i, n /= kAlphabet.size()) id += kAlphabet[n % kAlphabet.size()];
  return id;
}

// GoogleTest builds a new fixture object for each test, so a test starts with an empty database,
// no script applied and the id counter at zero.
class MigrationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Connection::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().text;
    db_.emplace(std::move(*opened));
    exec("PRAGMA foreign_keys = ON");
    // Must be registered before the scripts run, since they can only call SQL functions the
    // connection already knows. The counter lives in the fixture, so ids stay distinct across
    // separate migrate_through calls.
    ASSERT_TRUE(db_->create_function(
        "generate_prefixed_model_id", 1,
        [this](std::span<const database::Value> args) { return prefixed_id(id_counter_, args); }));
  }

  // Throws instead of using an ASSERT macro, which would only return from this helper and let the
  // test carry on with half its data.
  void exec(const std::string& sql) {
    auto done = db_->execute(sql);
    if (!done) throw std::runtime_error(sql + ": " + done.error().text);
  }

  // Applies the pending files whose version is at most `last`, each in its own transaction.
  void migrate_through(std::string_view last = "99999999999999") {
    // Versions compare as text, which matches numeric order because they all have 14 digits. The
    // default limit of all nines lets everything through. next_ survives between calls, so a later
    // call resumes after the last applied file, and a limit below that point applies nothing.
    for (; next_ < files_.size() && files_[next_].version <= last; ++next_) {
      const SqlFile& file = files_[next_];
      exec("BEGIN IMMEDIATE");
      auto applied = db_->execute(file.sql);
      // COMMIT can fail by itself, for instance on a deferred foreign key, and leave the
      // transaction open, so its result goes through the same rollback branch as a failing script.
      if (applied) applied = db_->execute("COMMIT");
      if (!applied) {
        (void)db_->execute("ROLLBACK");
        // The error was stored before the rollback, so the message still names the original cause.
        // Throwing also skips the loop's increment, leaving next_ on the failed file.
        throw std::runtime_error(file.name + " failed with " + applied.error().text);
      }
    }
  }

  // The result is one line per row with "|" between columns and NULL spelled out; no rows give an
  // empty string.
  std::string query(const std::string& sql) { return test_support::query_text(*db_, sql); }
  std::string schema() { return test_support::schema_snapshot(*db_); }

  std::vector<SqlFile> files_ = migration_files();
  // Index of the first file not yet applied.
  std::size_t next_ = 0;
  std::uint64_t id_counter_ = 0;
  // Empty until SetUp opens the connection. Declared last so that it is destroyed first, while the
  // id counter used by its registered function still exists.
  std::optional<database::Connection> db_;
};

TEST_F(MigrationFiles, AreTheSeventyFiveVersionsInOrder) {
  // ASSERT rather than EXPECT, because the code below reads front(), back() and index 37, which
  // would be undefined on a shorter list.
  ASSERT_EQ(files_.size(), 75u);
  const std::regex name_form(R"(\d{14}_[a-z_-]+\.sql)");
  for (std::size_t i = 0; i < files_.size(); ++i) {
    EXPECT_TRUE(std::regex_match(files_[i].name, name_form)) << files_[i].name;
    if (i > 0) {
      // Strictly less, so two files sharing a version fail even when their names differ.
      EXPECT_LT(files_[i - 1].version, files_[i].version) << files_[i].name;
    }
  }
  EXPECT_EQ(files_.front().name, "20230225181302_init.sql");
  EXPECT_EQ(files_[37].name, "20250424152740_remove-fks.sql");
  EXPECT_EQ(files_.back().name, "20261231000000_websocket-ended-index.sql");
}

TEST_F(MigrationFiles, BuildTheFinalSchemaOnAnEmptyDatabase) {
  migrate_through();
  EXPECT_EQ(schema(), test_support::golden_schema());
  EXPECT_EQ(query("SELECT COUNT(*) FROM environments"), "0\n");  // no workspace, no base env
  EXPECT_EQ(query("PRAGMA foreign_key_check"), "");
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok\n");
}

// Response bodies, text bodies and base environments of the first year (D1, D2, D3).
TEST_F(MigrationFiles, CarryEarlyRowsOver) {
  // Stops while request bodies are still plain text. The quotes in "he said "hi"" show later
  // whether the conversion to JSON escapes them, and the NULL body shows that a missing one
  // becomes {}.
  migrate_through("20230330143214");
  exec(R"(INSERT INTO workspaces (id, name, description) VALUES ('wk_1', 'One', '');
          INSERT INTO http_requests (id, workspace_id, name, url, method, headers, body)
            VALUES ('rq_text', 'wk_1', 'Text', 'https://a', 'POST', '[]', 'he said "hi"'),
                   ('rq_none', 'wk_1', 'None', 'https://a', 'GET', '[]', NULL);
          INSERT INTO http_responses (id, request_id, workspace_id, elapsed, status, url, body, headers)
            VALUES ('rs_1', 'rq_text', 'wk_1', 5, 200, 'https://a', 'ok', '[]');)");
  migrate_through("20230413232435");
  EXPECT_EQ(query("SELECT COUNT(*) FROM http_responses"), "0\n");

  migrate_through("20231103142807");
  // wk_1 has variables that must move into its new base environment; wk_2 has none and must get an
  // empty list. ev_old exists beforehand, so it has to be attached to the base created for wk_1.
  exec(R"(UPDATE workspaces SET variables = '[{"name":"host","value":"a"}]';
          INSERT INTO workspaces (id, name, description) VALUES ('wk_2', 'Two', '');
          INSERT INTO environments (id, workspace_id, name) VALUES ('ev_old', 'wk_1', 'Staging');)");
  migrate_through("20231112180500");
  EXPECT_EQ(query("SELECT id, body FROM http_requests ORDER BY id"),
            "rq_none|{}\nrq_text|{\"text\":\"he said \\\"hi\\\"\"}\n");

  migrate_through("20241219140051");
  // GLOB treats "_" literally and the ten bracket classes demand exactly ten letters or digits,
  // which proves the id came from the generator without fixing its value.
  EXPECT_EQ(query("SELECT workspace_id, name, variables, model, environment_id IS NULL, "
                  "id GLOB 'ev_[2-9a-zA-Z][2-9a-zA-Z][2-9a-zA-Z][2-9a-zA-Z][2-9a-zA-Z]"
                  "[2-9a-zA-Z][2-9a-zA-Z][2-9a-zA-Z][2-9a-zA-Z][2-9a-zA-Z]' "
                  "FROM environments WHERE id <> 'ev_old' ORDER BY workspace_id"),
            "wk_1|Global Variables|[{\"name\":\"host\",\"value\":\"a\"}]|environment|1|1\n"
            "wk_2|Global Variables|[]|environment|1|1\n");
  // The join gives one line per base environment of wk_1, so a single "1" proves both that there
  // is just one and that ev_old points to it.
  EXPECT_EQ(query("SELECT old.environment_id = base.id FROM environments AS old, environments AS "
                  "base WHERE old.id = 'ev_old' AND base.workspace_id = 'wk_1' AND "
                  "base.id <> 'ev_old'"),
            "1\n");
  migrate_through();
  EXPECT_EQ(query("PRAGMA foreign_key_check"), "");
}

// A database of the key-value-id release with rows in every table that a later data step
// touches (D4 to D16), migrated to the end.
TEST_F(MigrationFiles, CarryRowsOfAnOlderReleaseToTheEnd) {
  migrate_through("20250302041707");
  exec(R"(INSERT INTO key_values (namespace, key, value)
            VALUES ('analytics', 'launches', '3'), ('global', 'graphql_introspection::rq_1', '{}');)");
  migrate_through("20250326193143");  // 35, key-value-id
  // MIN over a 0/1 test is 1 only if every row passes. Length 13 is "kv", the underscore and ten
  // characters.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT id), MIN(id GLOB 'kv_*' AND LENGTH(id) = 13) "
                  "FROM key_values"),
            "2|1\n");
  EXPECT_EQ(query("SELECT namespace, key, value FROM key_values ORDER BY namespace"),
            "analytics|launches|3\nglobal|graphql_introspection::rq_1|{}\n");

  // Parents come before children because foreign keys are on. wk_2 and wk_3 each hold two base
  // environments to test which one keeps the children: in wk_2 the earlier created ev_b2 takes
  // over ev_s2 from ev_b1; in wk_3 the creation times are equal and ev_c1, the lower id, takes
  // over ev_s3 although it was inserted second. The losing bases stay as workspace environments.
  exec(R"(
    INSERT INTO workspaces (id, name, description)
      VALUES ('wk_1', 'One', ''), ('wk_2', 'Two', ''), ('wk_3', 'Three', ''), ('wk_4', 'Four', '');
    INSERT INTO folders (id, workspace_id, name) VALUES ('fl_1', 'wk_1', 'Folder');
    INSERT INTO http_requests (id, workspace_id, folder_id, name, url, method, headers,
                               authentication_type, body)
      VALUES ('rq_1', 'wk_1', 'fl_1', 'Signed', 'https://a', 'GET', '[]', 'auth-aws-sig-v4',
              '{"text":"x"}'),
             ('rq_2', 'wk_1', NULL, 'Plain', 'https://b', 'GET', '[]', NULL, '{}');
    INSERT INTO http_responses (id, request_id, workspace_id, elapsed, status, url, headers, body_path)
      VALUES ('rs_1', 'rq_1', 'wk_1', 10, 200, 'https://a', '[]', '/r/rs_1'),
             ('rs_2', 'rq_1', 'wk_1', 11, 404, 'https://a', '[]', NULL),
             ('rs_3', 'rq_2', 'wk_1', 12, 500, 'https://b', '[]', NULL);
    INSERT INTO grpc_requests (id, workspace_id, folder_id, name, sort_priority, url, message,
                               authentication_type)
      VALUES ('gr_1', 'wk_1', 'fl_1', 'Call', 1.5, 'grpc://a', '{}', 'auth-aws-sig-v4');
    INSERT INTO grpc_connections (id, workspace_id, request_id, url, service, method)
      VALUES ('gc_1', 'wk_1', 'gr_1', 'grpc://a', 'S', 'M');
    INSERT INTO grpc_events (id, workspace_id, request_id, connection_id, event_type, content)
      VALUES ('ge_1', 'wk_1', 'gr_1', 'gc_1', 'info', 'started');
    INSERT INTO websocket_requests (id, workspace_id, folder_id, description, name, url, headers,
                                    message, sort_priority)
      VALUES ('wr_1', 'wk_1', 'fl_1', '', 'Socket', 'wss://a', '[]', 'ping', 2);
    INSERT INTO websocket_connections (id, workspace_id, request_id, url, state)
      VALUES ('wc_1', 'wk_1', 'wr_1', 'wss://a', 'closed');
    INSERT INTO websocket_events (id, workspace_id, request_id, connection_id, is_server,
                                  message_type, message)
      VALUES ('we_1', 'wk_1', 'wr_1', 'wc_1', 1, 'text', X'6869');
    INSERT INTO environments (id, workspace_id, name, created_at, environment_id)
      VALUES ('ev_base', 'wk_1', 'Base', '2024-01-01 00:00:00', NULL),
             ('ev_sub', 'wk_1', 'Sub', '2024-01-01 00:00:00', 'ev_base'),
             ('ev_b1', 'wk_2', 'Later base', '2024-01-02 00:00:00', NULL),
             ('ev_b2', 'wk_2', 'Earlier base', '2024-01-01 00:00:00', NULL),
             ('ev_s2', 'wk_2', 'Sub', '2024-01-03 00:00:00', 'ev_b1'),
             ('ev_c9', 'wk_3', 'Base', '2024-01-01 00:00:00', NULL),
             ('ev_c1', 'wk_3', 'Base too', '2024-01-01 00:00:00', NULL),
             ('ev_s3', 'wk_3', 'Sub', '2024-01-01 00:00:00', 'ev_c9');
    INSERT INTO sync_states (id, workspace_id, checksum, model_id, sync_dir, rel_path)
      VALUES ('st_1', 'wk_1', 'c', 'ev_base', '/sync', 'ev.yaml'),
             ('st_2', 'wk_1', 'c', 'rq_1', '/sync', 'rq.yaml');
    INSERT INTO plugins (id, created_at, updated_at, enabled, directory, url)
      VALUES ('pg_faker', '2024-01-01', '2024-01-01', 1, '/p/template-function-faker', NULL),
             ('pg_reg', '2024-01-01', '2024-01-01', 1, 'C:\app\vendored\plugins\auth', 'https://r'),
             ('pg_bun', '2024-01-01', '2024-01-01', 1, 'C:\app\vendored-plugins\jwt', NULL),
             ('pg_fs', '2024-01-01', '2024-01-01', 1, '/home/u/plugins/mine', NULL),
             ('pg_d1', '2024-01-01', '2024-02-01', 1, '/home/u/dup', NULL),
             ('pg_d2', '2024-01-05', '2024-02-01', 0, '/home/u/dup', NULL),
             ('pg_d3', '2024-03-01', '2024-01-01', 1, '/home/u/dup', NULL);)");

  // A response whose request is gone, as a database used with foreign keys off may hold.
  exec(R"(PRAGMA foreign_keys = OFF;
          INSERT INTO http_responses (id, request_id, workspace_id, elapsed, status, url, headers)
            VALUES ('rs_orphan', 'rq_gone', 'wk_1', 1, 200, 'https://c', '[]');
          PRAGMA foreign_keys = ON;)");

  migrate_through("20250727190746");  // 47: environments carry the base flag
  EXPECT_EQ(query("SELECT id, base FROM environments WHERE workspace_id = 'wk_1' ORDER BY id"),
            "ev_base|1\nev_sub|0\n");
  // wk_4 has no base environment at all, so neither a 0 nor a NULL flag leaves a parent to point
  // to; both rows must end up owned by the workspace.
  exec(R"(INSERT INTO environments (id, workspace_id, name, base)
            VALUES ('ev_lone', 'wk_4', 'Lone', 0), ('ev_null', 'wk_4', 'Null base', NULL);
          UPDATE workspaces SET authentication_type = 'auth-aws-sig-v4' WHERE id = 'wk_1';
          UPDATE folders SET authentication_type = 'auth-aws-sig-v4';)");

  migrate_through("20251209000000");  // 54
  // Three cases for adding default headers: wk_1 is left alone and gets both; wk_2 has a disabled
  // USER-AGENT, which still counts as present whatever its case, so only Accept is added; wk_3 has
  // both names and gets nothing. When defaults are removed later, wk_3 keeps its User-Agent
  // because the value differs, but loses "accept" with the default value.
  exec(R"(UPDATE workspaces SET headers = '[{"enabled":false,"name":"USER-AGENT","value":"quib"}]'
            WHERE id = 'wk_2';
          UPDATE workspaces SET headers = '[ {"enabled": true, "name": "User-Agent", "value": "custom/1"},
            {"enabled": false, "name": "accept", "value": "*/*"},
            {"name": "X-Team", "value": "a b", "enabled": true} ]' WHERE id = 'wk_3';)");
  migrate_through("20251219074602");  // 55, D12
  EXPECT_EQ(query("SELECT id, headers FROM workspaces WHERE id IN ('wk_1', 'wk_2') ORDER BY id"),
            R"(wk_1|[{"enabled":true,"name":"User-Agent","value":"quib"},{"enabled":true,"name":"Accept","value":"*/*"}])"
            "\n"
            R"(wk_2|[{"enabled":false,"name":"USER-AGENT","value":"quib"},{"enabled":true,"name":"Accept","value":"*/*"}])"
            "\n");
  // Counting is enough here: three entries before and three after mean that nothing was added.
  EXPECT_EQ(query("SELECT JSON_ARRAY_LENGTH(headers) FROM workspaces WHERE id = 'wk_3'"), "3\n");

  migrate_through("20260901000000");  // 71
  // The row has to survive the change from snapshot to content_hash, with the hash left NULL
  // rather than computed from the old snapshot.
  exec(R"(INSERT INTO import_sources (id, workspace_id, importer, origin, origin_label)
            VALUES ('is_1', 'wk_1', 'openapi', 'file:///a.yaml', 'a.yaml');
          INSERT INTO import_source_resources (import_source_id, source_key, model_type, model_id,
                                               snapshot)
            VALUES ('is_1', 'paths./a.get', 'http_request', 'rq_1', '{"big":"snapshot"}');)");
  // For the plugins seeded above, a URL outranks the directory, so pg_reg becomes registry despite
  // its vendored path, and pg_faker is removed. Of the three rows sharing /home/u/dup, pg_d3 loses
  // on its older updated_at, and pg_d2 beats pg_d1 on the later created_at even though it is
  // disabled.
  migrate_through();

  // D11: HTTP requests, folders and workspaces only.
  EXPECT_EQ(query("SELECT (SELECT authentication_type FROM workspaces WHERE id = 'wk_1'), "
                  "(SELECT authentication_type FROM folders), "
                  "(SELECT authentication_type FROM http_requests WHERE id = 'rq_1'), "
                  "(SELECT authentication_type FROM grpc_requests)"),
            "awsv4|awsv4|awsv4|auth-aws-sig-v4\n");

  // D5: every send record stays, still tied to its rebuilt request by key.
  EXPECT_EQ(query("SELECT id, request_id, status, body_path FROM http_responses ORDER BY id"),
            "rs_1|rq_1|200|/r/rs_1\nrs_2|rq_1|404|NULL\nrs_3|rq_2|500|NULL\n"
            "rs_orphan|rq_gone|200|NULL\n");
  // HEX shows that the blob keeps its exact bytes, 68 and 69.
  EXPECT_EQ(query("SELECT (SELECT GROUP_CONCAT(id) FROM grpc_connections), "
                  "(SELECT GROUP_CONCAT(id) FROM grpc_events), "
                  "(SELECT GROUP_CONCAT(id) FROM websocket_connections), "
                  "(SELECT GROUP_CONCAT(id || ':' || HEX(message)) FROM websocket_events)"),
            "gc_1|ge_1|wc_1|we_1:6869\n");
  EXPECT_EQ(query("SELECT id, folder_id, name, body FROM http_requests ORDER BY id"),
            "rq_1|fl_1|Signed|{\"text\":\"x\"}\nrq_2|NULL|Plain|{}\n");
  // The priority inserted as the integer 2 reads back as 2.0, since the column stores real
  // numbers.
  EXPECT_EQ(query("SELECT id, folder_id, sort_priority FROM grpc_requests UNION ALL "
                  "SELECT id, folder_id, sort_priority FROM websocket_requests"),
            "gr_1|fl_1|1.5\nwr_1|fl_1|2.0\n");
  // The one broken reference is the seeded rs_orphan: the migrations keep it instead of dropping
  // it or failing.
  EXPECT_EQ(query("SELECT \"table\", parent FROM pragma_foreign_key_check"),
            "http_responses|http_requests\n");
  // The deletes from here on change the data, so they come after the checks that read these rows.
  // rq_1 was in this folder and must remain.
  exec("DELETE FROM folders WHERE id = 'fl_1'");  // folder_id has no foreign key any more
  EXPECT_EQ(query("SELECT COUNT(*) FROM http_requests"), "2\n");
  // Takes rs_1 and rs_2 with it; rs_3 belongs to rq_2, and rs_orphan never had a parent to cascade
  // from.
  exec("DELETE FROM http_requests WHERE id = 'rq_1'");  // the responses' keys still cascade
  EXPECT_EQ(query("SELECT GROUP_CONCAT(id) FROM http_responses"), "rs_3,rs_orphan\n");
  exec("DELETE FROM grpc_connections WHERE id = 'gc_1'");
  EXPECT_EQ(query("SELECT COUNT(*) FROM grpc_events"), "0\n");

  // D6 and D8.
  EXPECT_EQ(query("SELECT id FROM sync_states"), "st_2\n");
  // The graphql_introspection entry is removed, while the analytics one stays.
  EXPECT_EQ(query("SELECT key FROM key_values"), "launches\n");

  // D7 and D10: owners of the environments.
  EXPECT_EQ(query("SELECT id, parent_model, parent_id, model FROM environments ORDER BY id"),
            "ev_b1|workspace|NULL|environment\n"
            "ev_b2|workspace|NULL|environment\n"
            "ev_base|workspace|NULL|environment\n"
            "ev_c1|workspace|NULL|environment\n"
            "ev_c9|workspace|NULL|environment\n"
            "ev_lone|workspace|NULL|environment\n"
            "ev_null|workspace|NULL|environment\n"
            "ev_s2|environment|ev_b2|environment\n"
            "ev_s3|environment|ev_c1|environment\n"
            "ev_sub|environment|ev_base|environment\n");

  // D12 then D13: stored defaults are gone, other headers stay, written compactly.
  EXPECT_EQ(query("SELECT id, headers FROM workspaces ORDER BY id"),
            "wk_1|[]\nwk_2|[]\n"
            R"(wk_3|[{"enabled":true,"name":"User-Agent","value":"custom/1"},{"name":"X-Team","value":"a b","enabled":true}])"
            "\nwk_4|[]\n");

  // D14 and D15.
  EXPECT_EQ(query("SELECT id, source FROM plugins ORDER BY id"),
            "pg_bun|bundled\npg_d2|filesystem\npg_fs|filesystem\npg_reg|registry\n");

  // D16.
  EXPECT_EQ(query("SELECT import_source_id, source_key, model_type, model_id, content_hash "
                  "FROM import_source_resources"),
            "is_1|paths./a.get|http_request|rq_1|NULL\n");
}

}  // namespace
}  // namespace quib::models
