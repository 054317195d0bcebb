/*
 * Exercises id generation, the record-kind table, the refusal of settings ids and the stamping and
 * conversion of times. Generation is tested in two ways: ReplaySource feeds scripted bytes, so
 * exact ids and batch sizes can be compared, while calls that pass no source can be checked just
 * for shape, distinctness and distribution. ReplaySource keeps its read position and request log
 * between calls, so each scripted run builds a new one. The timestamp tests state their inputs and
 * expected values as text and parse them through at().
 */
#include "quib/models/ids.hpp"

#include "quib/models/any_model.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace quib::models {
namespace {

// Hands out a fixed byte stream and records the size of every batch asked for.
class ReplaySource final : public RandomSource {
 public:
  explicit ReplaySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  void fill(std::span<std::uint8_t> out) override {
    // Logged before any byte is served, so a request that runs the stream dry still shows up in
    // the comparison.
    requests.push_back(out.size());
    for (std::uint8_t& byte : out) {
      if (next_ == bytes_.size()) {
        ADD_FAILURE() << "replayed random stream ran out";
        // Zero decodes to the symbol '2', so a generator that asks past the end can still finish
        // its id. A value it drops, such as 0xFF, could keep it asking forever.
        byte = 0;
        continue;
      }
      byte = bytes_[next_++];
    }
  }

  std::vector<std::size_t> requests;

 private:
  std::vector<std::uint8_t> bytes_;
  // Index of the next unread byte. It carries over between calls, so a second batch continues
  // where the first one stopped.
  std::size_t next_ = 0;
};

// [2-9a-km-zA-HJ-NP-Z], written out apart from the alphabet under test.
bool is_id_symbol(char c) {
  return (c >= '2' && c <= '9') || (c >= 'a' && c <= 'k') || (c >= 'm' && c <= 'z') ||
         (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z');
}

bool is_symbols(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!is_id_symbol(c)) return false;
  }
  return true;
}

// ^rq_[2-9a-km-zA-HJ-NP-Z]{10}$
bool is_request_id(std::string_view id) {
  // The prefix test must come first: substr(3) throws on text shorter than three characters.
  return id.starts_with("rq_") && is_symbols(id.substr(3), 10);
}

DateTime at(std::string_view text) {
  auto parsed = codec::parse_date_time(text);
  // A non-fatal check, so a typo in a test's text is reported together with the text and the test
  // goes on with a default DateTime.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(DateTime{});
}

TEST(IdGeneration, MasksDropsAndDrawsBatchesFromTheSource) {
  struct Case {
    std::string_view name;
    std::size_t length;
    std::vector<std::uint8_t> bytes;
    std::string_view expected;
    std::vector<std::size_t> requests;
  };
  std::vector<std::uint8_t> fifty;
  // Indices 0..56 again and again, with junk in the two high bits that the mask must strip.
  for (int i = 0; i < 80; ++i) fifty.push_back(static_cast<std::uint8_t>(i % 57 | (i % 4) << 6));
  // The batches hold 8 * length / 5 bytes, rounded down: 10 gives 16, 3 gives 4, 1 gives 1 and 50
  // gives 80. A byte keeps its low six bits, and results from 57 to 63 are dropped. In the first
  // case 0xA1 is 161, which masks to 33 and becomes 'A'. Nine of the sixteen bytes survive, and
  // 0xDC, masked to 28, adds the final 'v'.
  const Case cases[] = {
      {"ten: seven of sixteen dropped, so a second batch supplies the last symbol",
       10,
       {
           0x00, 0x39 /*57*/, 0x40 /*0*/, 0xFF /*63*/, 0x38 /*56*/, 0x3A /*58*/, 0x3F /*63*/,
           0x08, 0x13, 0xA1 /*33*/, 0x7B /*59*/, 0x2E, 0xBD /*61*/, 0x07, 0x7E /*62*/,
           0xC9 /*9*/,
           // Second batch: one byte used, the rest left unread.
           0xDC /*28*/, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
       },
       "22ZamAP9bv",
       {16, 16}},
      {"three: a whole batch of out-of-range bytes",
       3,
       {0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
       "abc",
       {4, 4, 4}},
      {"one: batches of a single byte", 1, {0x3F, 0x39, 0x05}, "7", {1, 1, 1}},
      {"fifty: one batch of eighty", 50, fifty,
       "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRS", {80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaySource source(c.bytes);
    EXPECT_EQ(generate_id_of_length(c.length, source), c.expected);
    EXPECT_EQ(source.requests, c.requests);
  }
}

TEST(IdGeneration, ModelIdsAreTenSymbolsBehindThePrefix) {
  std::vector<std::uint8_t> bytes(16);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ReplaySource plain(bytes);
  EXPECT_EQ(generate_model_id(plain), "23456789ab");
  // The same bytes in a new source must give the same ten symbols, which shows that the prefix and
  // its underscore use up no random bytes.
  ReplaySource prefixed(bytes);
  EXPECT_EQ(generate_prefixed_model_id(kPluginContextIdPrefix, prefixed), "pctx_23456789ab");
  EXPECT_EQ(prefixed.requests, std::vector<std::size_t>{16});
}

TEST(IdGeneration, EveryByteValueOnceGivesEverySymbolEqually) {
  // The 256 byte values hold each 6-bit value four times; the 7 values past the alphabet must
  // vanish rather than fold onto some symbols.
  std::vector<std::uint8_t> bytes(8 * 228 / 5, 0);
  // 228 is 57 symbols times 4, and its batch is 364 bytes, so one batch covers all 256 values. Of
  // these 28 are dropped, leaving exactly 228. Reading on into the zero padding would show up as
  // extra '2's.
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ReplaySource source(bytes);
  const std::string id = generate_id_of_length(228, source);
  ASSERT_EQ(id.size(), 228u);
  std::map<char, int> counts;
  for (const char c : id) ++counts[c];
  EXPECT_EQ(counts.size(), 57u);
  for (const auto& [symbol, count] : counts) EXPECT_EQ(count, 4) << symbol;
}

TEST(IdGeneration, OsSourceIdsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  // Ten symbols out of 57 give about 3.6e17 ids, so a chance repeat among 10,000 is negligible and
  // a duplicate points to reused random bytes.
  for (int i = 0; i < 10'000; ++i) {
    std::string id = generate_prefixed_model_id("rq");
    ASSERT_TRUE(is_request_id(id)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 10'000u);
  const std::string challenge = generate_id_of_length(50);
  EXPECT_TRUE(is_symbols(challenge, 50)) << challenge;
  // Longer than the block the source reads at a time.
  const std::string long_id = generate_id_of_length(1'000);
  EXPECT_TRUE(is_symbols(long_id, 1'000)) << long_id;
}

// The source reads ahead per thread: threads must not draw the same bytes.
TEST(IdGeneration, OsSourceIdsAreDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kIds = 5'000;
  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends to its own inner vector, which is why no lock is needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kIds; ++i) drawn[t].push_back(generate_model_id());
    });
  }
  // All threads must have finished before the main thread reads what they drew.
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& ids : drawn) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kIds));
}

TEST(IdGeneration, OsSourceSymbolsAreEquallyLikely) {
  constexpr int kIds = 100'000;
  std::map<char, int> counts;
  for (int i = 0; i < kIds; ++i) {
    for (const char c : generate_model_id()) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 57u);
  // One million symbols: the standard deviation per symbol is under 1% of its expected count,
  // so +-10% never trips by chance.
  const double expected = kIds * 10.0 / 57.0;
  for (const auto& [symbol, count] : counts) {
    EXPECT_TRUE(is_id_symbol(symbol)) << symbol;
    // With about 17,544 expected, the tolerance is about 1,754, while one standard deviation is
    // about 131.
    EXPECT_NEAR(count, expected, expected * 0.1) << symbol;
  }
}

TEST(RecordKinds, TableInUnionOrderWithDistinctTagsAndPrefixes) {
  const auto kinds = record_kinds();
  ASSERT_EQ(kinds.size(), 20u);
  EXPECT_EQ(kinds.front()->model, "cookie_jar");
  EXPECT_EQ(kinds.back()->model, "workspace_meta");
  std::set<std::string_view> tags;
  std::set<std::string_view> prefixes;
  for (const RecordKind* kind : kinds) {
    tags.insert(kind->model);
    if (kind->id_prefix) prefixes.insert(*kind->id_prefix);
  }
  // The sets collapse duplicates, so 20 tags from 20 kinds means that no tag repeats. The 19
  // prefixes leave room for the one kind without a prefix, settings.
  EXPECT_EQ(tags.size(), 20u);
  EXPECT_EQ(prefixes.size(), 19u);

  struct Case {
    std::string_view model;
    std::optional<std::string_view> prefix;
    std::string_view table;
  } cases[] = {
      {"http_request", "rq", "http_requests"},
      {"workspace", "wk", "workspaces"},
      {"graphql_introspection", "gi", "graphql_introspections"},
      {"http_response_event", "re", "http_response_events"},
      {"workspace_meta", "wm", "workspace_metas"},
      {"key_value", "kv", "key_values"},
      {"settings", std::nullopt, "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const RecordKind* kind = find_record_kind(c.model);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->table, c.table);
    EXPECT_EQ(id_prefix_for_model(c.model), c.prefix);
  }
  // Lookup goes by the exact model tag: neither a type-style name nor a table name finds a kind.
  EXPECT_EQ(find_record_kind("HttpRequest"), nullptr);
  EXPECT_EQ(id_prefix_for_model("http_requests"), std::nullopt);
}

TEST(RecordKinds, SettingsRefuseGeneratedIds) {
  const auto id = generate_settings_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), ModelError::generic_error("Settings does not have unique IDs"));
}

TEST(Timestamps, ImportAndSyncKeepTheirOwnTimeUnlessUnset) {
  using enum UpdateSourceKind;
  const DateTime now = at("2024-05-01T12:30:05.120");
  struct Case {
    std::string_view own;
    UpdateSourceKind source;
    bool keeps_own;
  } cases[] = {
      {"2020-01-01T00:00:00", Import, true},
      {"2020-01-01T00:00:00", Sync, true},
      {"2020-01-01T00:00:00", Window, false},
      {"2020-01-01T00:00:00", Plugin, false},
      {"2020-01-01T00:00:00", Background, false},
      {"1970-01-01T00:00:00", Sync, false},
      {"1970-01-01T00:00:00", Import, false},
      // Only whole seconds count.
      {"1970-01-01T00:00:00.5", Import, false},
      {"1970-01-01T00:00:01", Import, true},
      {"1970-01-02T00:00:00", Sync, true},
      {"1969-12-31T23:59:59", Sync, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.own << " source " << static_cast<int>(c.source));
    const DateTime own = at(c.own);
    // A record's own time survives for Import and Sync, provided its whole seconds since the epoch
    // are not zero. Half a second past the epoch therefore counts as unset, while one second
    // before it is a real time.
    EXPECT_EQ(stamp_time(own, c.source, now), c.keeps_own ? own : now);
  }
}

TEST(Timestamps, ClockTimesBecomeUtcDateTimes) {
  using namespace std::chrono;
  using Clock = system_clock;
  struct Case {
    Clock::time_point time;
    std::string_view expected;
  } cases[] = {
      {Clock::time_point{}, "1970-01-01T00:00:00"},
      {Clock::time_point{seconds{1714566605} + nanoseconds{120'000'250}},
       "2024-05-01T12:30:05.120000250"},
      {Clock::time_point{seconds{951868799}}, "2000-02-29T23:59:59"},
      // Before the epoch the day and second round down, not toward zero.
      {Clock::time_point{nanoseconds{-1}}, "1969-12-31T23:59:59.999999999"},
      {Clock::time_point{seconds{-2203891200}}, "1900-03-01T00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The 1900 row lies 59 days after the start of that year, so it fails if 1900 is treated as a
    // leap year; the 2000 row needs its 29 February.
    EXPECT_EQ(to_date_time(c.time), at(c.expected));
  }

  // Bracketing now_utc() between two clock readings checks it without choosing a tolerance.
  const DateTime before = to_date_time(Clock::now());
  const DateTime now = now_utc();
  const DateTime after = to_date_time(Clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quib::models
