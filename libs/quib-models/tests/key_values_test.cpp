// The application's key values (typed, journalled) and the plugins' key values (untyped, not
// journalled).
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "journal_fixture.hpp"
#include "store_fixture.hpp"
#include "quib/models/log.hpp"
#include "quib/models/queries/key_values.hpp"

namespace quib::models {
namespace {

using test_support::JournalTest;

using test_support::kMain;

// Attaches a log sink to the fixture's journalled database, so a test can compare what the key
// value queries log, character for character, as well as what they store and queue.
class KeyValues : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    // Level, logger name and message only: with no timestamp in the pattern, a captured line can
    // be compared with a fixed string.
    sink_->set_pattern("%l %n %v");
    query_log("key_values").sinks().push_back(sink_);
  }
  void TearDown() override {
    // pop_back takes off the sink that SetUp pushed, so a test that adds a sink of its own must
    // remove it first. The sink refers to `captured_`, which dies with the fixture, so the logger
    // must not keep it.
    query_log("key_values").sinks().pop_back();
    JournalTest::TearDown();
  }
  // Runs `work` in a write transaction and expects it to succeed.
  template <class Work>
  auto ok(Work&& work) {
    // A failure is recorded but does not end the test, and the result comes back either way.
    // Callers that go on to dereference it check it first with ASSERT_TRUE.
    auto result = tx(std::forward<Work>(work));
    EXPECT_TRUE(result) << result.error().message();
    return result;
  }

  // Declared before `sink_` so that it is destroyed after it, because the sink writes into this
  // stream.
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(KeyValues, TypedValuesRoundTrip) {
  // Quotes, a line break and a backslash all need escaping in JSON, so this text only survives if
  // writing and reading agree on the escapes.
  const std::string tricky = "say \"hi\"\nand \\ leave";
  // The last field counts nanoseconds: 120'000'000 is stored as the fraction .120.
  const DateTime when{2026, 3, 4, 5, 6, 7, 120'000'000};
  ok([&](ClientDb& db) -> std::expected<int, ModelError> {
    // The braced list runs all three writes, in order, before the loop looks at the first result.
    // One error is enough to fail the transaction.
    for (auto set : {set_key_value_string(db, "ns", "text", tricky, kMain),
                     set_key_value_int(db, "ns", "int", -42, kMain),
                     set_key_value_date(db, "ns", "date", when, kMain)}) {
      if (!set) return std::unexpected(set.error());
    }
    return 0;
  });
  // The value column holds JSON text: strings and dates are quoted, the integer is bare.
  EXPECT_EQ(rows("SELECT key, value FROM key_values ORDER BY key"),
            (Rows{{std::string("date"), std::string(R"("2026-03-04T05:06:07.120")")},
                  {std::string("int"), std::string("-42")},
                  {std::string("text"), std::string(R"("say \"hi\"\nand \\ leave")")}}));

  auto reader = query_manager().connect().value();
  EXPECT_EQ(get_key_value_string(reader, "ns", "text", "d"), tricky);
  EXPECT_EQ(get_key_value_int(reader, "ns", "int", 0), -42);
  EXPECT_EQ(get_key_value_date(reader, "ns", "date", DateTime{}), when);
  // Nothing stored: the caller's default, and nothing logged.
  EXPECT_EQ(get_key_value_string(reader, "ns", "none", "d"), "d");
  // The key "int" exists under "ns" only, so the namespace has to be part of the lookup for 7 to
  // come back.
  EXPECT_EQ(get_key_value_int(reader, "other", "int", 7), 7);
  EXPECT_EQ(captured_.str(), "");
}

TEST_F(KeyValues, AWronglyTypedValueGivesTheDefaultAndLogsOnce) {
  // set_key_value stores text that is already JSON and does not tie it to a type. The quotes make
  // this a JSON string, which an int read refuses.
  ok([](ClientDb& db) { return set_key_value(db, "ns", "k", R"("12")", kMain); });
  // 4294967296 is 2^32, a valid JSON integer but above the i32 maximum of 2147483647.
  ok([](ClientDb& db) { return set_key_value(db, "ns", "big", "4294967296", kMain); });
  auto reader = query_manager().connect().value();
  struct Case {
    std::function<bool()> read_gives_default;
    const char* logged;
  };
  // The columns follow from the stored text: "12" with its quotes is 4 characters long, 4294967296
  // is 10.
  const Case cases[] = {
      {[&] { return get_key_value_int(reader, "ns", "k", 5) == 5; },
       "error quib_models::queries::key_values Failed to parse int key value: invalid type: "
       "string \"12\", expected i32 at line 1 column 4\n"},
      {[&] { return get_key_value_int(reader, "ns", "big", 5) == 5; },
       "error quib_models::queries::key_values Failed to parse int key value: invalid value: "
       "integer `4294967296`, expected i32 at line 1 column 10\n"},
      {[&] { return get_key_value_date(reader, "ns", "k", DateTime{}) == DateTime{}; },
       "error quib_models::queries::key_values Failed to parse date key value: "
       "premature end of input at line 1 column 4\n"},
      {[&] { return get_key_value_string(reader, "ns", "big", "s") == "s"; },
       "error quib_models::queries::key_values Failed to parse string key value: invalid type: "
       "integer `4294967296`, expected a string at line 1 column 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Emptied before each read, so the exact comparison below also proves that the read logged one
    // line and no more.
    captured_.str("");
    EXPECT_TRUE(c.read_gives_default());
    EXPECT_EQ(captured_.str(), c.logged);
  }
}

TEST_F(KeyValues, SettingAPairTwiceUpdatesOneRowAndJournalsBoth) {
  auto first =
      ok([](ClientDb& db) { return set_key_value_int(db, "analytics", "num_launches", 1, kMain); });
  auto second =
      ok([](ClientDb& db) { return set_key_value_int(db, "analytics", "num_launches", 2, kMain); });
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(second->created);
  // The second write finds the row by namespace and key and keeps its id, so references to the
  // record stay valid.
  EXPECT_EQ(second->record.id, first->record.id);
  EXPECT_TRUE(first->record.id.starts_with("kv_"));
  EXPECT_EQ(rows("SELECT namespace, key, value FROM key_values"),
            (Rows{{std::string("analytics"), std::string("num_launches"), std::string("2")}}));
  auto sent = changes().drain();
  ASSERT_EQ(sent.size(), 2u);
  // The flag in the upsert change matches `created`: true for the insert, false for the update.
  EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeUpsert{true}));
  EXPECT_EQ(sent[1].change, ModelChangeEvent(ModelChangeUpsert{false}));
  // The journal grows with each write, although key_values still holds a single row.
  EXPECT_EQ(count("model_changes"), 2);

  // The same key under another namespace is a value of its own.
  ok([](ClientDb& db) { return set_key_value_int(db, "other", "num_launches", 9, kMain); });
  auto reader = query_manager().connect().value();
  EXPECT_EQ(get_key_value_int(reader, "analytics", "num_launches", 0), 2);
  auto all = list_key_values(reader);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(KeyValues, DeletingRemovesAndJournalsAndAMissingPairQueuesNothing) {
  ok([](ClientDb& db) { return set_key_value_string(db, "notifications", "seen", "[]", kMain); });
  // Discards the change of the write above, so the drain further down sees the deletions alone.
  changes().drain();
  ok([](ClientDb& db) -> std::expected<int, ModelError> {
    // Deleting a pair that does not exist is a success, so this branch is taken for real errors
    // only.
    if (auto d = delete_key_value(db, "notifications", "missing", kMain); !d) {
      return std::unexpected(d.error());
    }
    // Checked inside the transaction and before the second delete, which does queue a change.
    EXPECT_TRUE(db.pending().empty());
    if (auto d = delete_key_value(db, "notifications", "seen", kMain); !d) {
      return std::unexpected(d.error());
    }
    return 0;
  });
  EXPECT_EQ(count("key_values"), 0);
  auto sent = changes().drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].change, ModelChangeEvent(ModelChangeDelete{}));
  // The change carries the deleted record, so a receiver can still tell which key went away.
  EXPECT_EQ(std::get<KeyValue>(sent[0].model).key, "seen");
}

TEST_F(KeyValues, AFailedLookupIsAnErrorAndTheWriteRollsBack) {
  ok([](ClientDb& db) { return set_key_value_int(db, "ns", "k", 1, kMain); });
  changes().drain();
  // A damaged row: the lookup cannot read it, so the write must not store a second one.
  exec("UPDATE key_values SET value = x'00'");
  auto reader = query_manager().connect().value();
  // Unlike a value of the wrong type, which gives the default, a row that cannot be read at all is
  // returned as an error. The default of 3 must not hide it.
  auto read = get_key_value_int(reader, "ns", "k", 3);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ModelErrorKind::SqlError);

  auto written = tx([](ClientDb& db) { return set_key_value_int(db, "ns", "k", 2, kMain); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ModelErrorKind::SqlError);
  // One row and one journal entry, both from the first write: the failed one left nothing behind
  // and sent nothing.
  EXPECT_EQ(count("key_values"), 1);
  EXPECT_EQ(count("model_changes"), 1);
  EXPECT_FALSE(changes().try_receive());
}

TEST_F(KeyValues, PluginValuesAreKeyedByPluginAndNeverJournalled) {
  auto first = ok([](ClientDb& db) { return set_plugin_key_value(db, "p1", "token", "a"); });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->record.model, "plugin_key_value");
  // Moves the creation date to a day the clock cannot give, so the checks below can tell a kept
  // created_at from a fresh one.
  exec("UPDATE plugin_key_values SET created_at = '2020-01-01 00:00:00'");
  auto second = ok([](ClientDb& db) { return set_plugin_key_value(db, "p1", "token", "b"); });
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->record.value, "b");
  EXPECT_EQ(second->record.created_at, (DateTime{2020, 1, 1}));
  EXPECT_NE(second->record.updated_at, (DateTime{2020, 1, 1}));
  ok([](ClientDb& db) { return set_plugin_key_value(db, "p2", "token", "c"); });

  auto reader = query_manager().connect().value();
  auto p1 = get_plugin_key_value(reader, "p1", "token");
  auto p2 = get_plugin_key_value(reader, "p2", "token");
  // Two levels: `p1` says that the lookup worked, `*p1` that it found a row.
  ASSERT_TRUE(p1 && *p1 && p2 && *p2);
  EXPECT_EQ((*p1)->value, "b");
  EXPECT_EQ((*p2)->value, "c");

  auto deleted = ok([](ClientDb& db) -> std::expected<std::vector<bool>, ModelError> {
    std::vector<bool> out;
    // The result tells whether a row was removed: true for the first "token", false for its repeat
    // and for a key that never existed.
    for (const char* key : {"token", "token", "missing"}) {
      auto d = delete_plugin_key_value(db, "p1", key);
      if (!d) return std::unexpected(d.error());
      out.push_back(*d);
    }
    return out;
  });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, (std::vector<bool>{true, false, false}));
  // The row of p2 has the same key and must survive the deletion under p1.
  EXPECT_EQ(rows("SELECT plugin_name FROM plugin_key_values"), (Rows{{std::string("p2")}}));
  EXPECT_EQ(count("model_changes"), 0);
  EXPECT_FALSE(changes().try_receive());
}

}  // namespace
}  // namespace quib::models
