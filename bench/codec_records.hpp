// The codec benchmark's records and their text, shared by the benchmarks and the peer comparison.
#pragma once

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/codec.hpp"

namespace quib::bench {

namespace codec = quib::codec;

// Builds a reproducible JSON array of small records and describes their type to the codec.
// make_text() draws its choices from a Source with a fixed seed and writes objects until the
// target size is reached, so each call returns the same text. record_schema() ties the JSON keys
// to the struct's members; the keys make_text() writes must stay in step with it and with the peer
// readers, which abort on an unknown key.
struct SmallRecord {
  std::string id;
  std::string name;
  bool enabled = false;
  std::int32_t count = 0;
  double ratio = 0;
  codec::DateTime created_at;
  std::vector<std::string> tags;

  // Compares ratio exactly, so a reader that rounds differently in the last digit counts as wrong.
  bool operator==(const SmallRecord&) const = default;
};

// The pointer is never read; its type alone selects this overload.
inline const codec::RecordSchema<SmallRecord>& record_schema(const SmallRecord*) {
  static const codec::Field<SmallRecord> fields[] = {
      codec::field<&SmallRecord::id>("id"),
      codec::field<&SmallRecord::name>("name"),
      codec::field<&SmallRecord::enabled>("enabled"),
      codec::field<&SmallRecord::count>("count"),
      codec::field<&SmallRecord::ratio>("ratio"),
      codec::field<&SmallRecord::created_at>("createdAt"),
      codec::field<&SmallRecord::tags>("tags"),
  };
  static const codec::RecordSchema schema{"SmallRecord", fields};
  return schema;
}

// A lower bound: the record that crosses it is finished, so the text ends slightly above.
constexpr std::size_t kTargetBytes = 10 * 1000 * 1000;

// Uses the engine's raw output only: distributions differ between standard libraries, and the
// text must be the same everywhere.
class Source {
 public:
  std::uint64_t next() { return engine_(); }
  // n must not be 0. The slight bias of the modulo does not matter here; equal results everywhere
  // do.
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

 private:
  std::mt19937_64 engine_{20240501};
};

inline void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  // to_chars() writes no terminator; the pointer it returns marks the end of the digits.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

inline void append_padded(std::string& out, unsigned v, int width) {
  char buf[8];
  // Fills from the right: 7 at width 3 gives "007". Width must not exceed the 8-byte buffer, and
  // digits beyond the width are dropped.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Written by hand rather than by the codec so the input does not depend on the code under test.
inline std::string make_text() {
  static constexpr std::string_view kAlnum =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::string_view kVerbs[] = {"Get", "List", "Create", "Update", "Delete",
                                                "Search", "Upload"};
  static constexpr std::string_view kNouns[] = {"user", "order", "invoice", "session", "file",
                                                "team member", "webhook"};
  static constexpr std::string_view kTags[] = {"a", "b", "auth", "smoke", "v2", "slow",
                                               "regression", "admin"};
  Source rng;
  std::string text;
  // The slack leaves room for the last record's overshoot, so the string does not reallocate.
  text.reserve(kTargetBytes + 4096);
  text.push_back('[');
  bool first = true;
  while (text.size() < kTargetBytes) {
    if (!first) text.push_back(',');
    first = false;

    text += R"({"id":"rq_)";
    // Each draw advances the engine, so adding, removing or reordering one changes all the text
    // after it.
    for (int i = 0; i < 10; ++i) text.push_back(kAlnum[rng.below(kAlnum.size())]);

    text += R"(","name":")";
    text += kVerbs[rng.below(std::size(kVerbs))];
    text.push_back(' ');
    text += kNouns[rng.below(std::size(kNouns))];
    text.push_back(' ');
    append_int(text, static_cast<std::int64_t>(rng.below(100000)));
    // In a raw string the backslash stays a character, so this is a JSON escape that readers must
    // decode.
    if (rng.one_in(16)) text += R"(\nsecond line)";
    if (rng.one_in(16)) text += R"( \"quoted\")";

    text += R"(","enabled":)";
    text += rng.one_in(3) ? "false" : "true";

    text += R"(,"count":)";
    const auto magnitude = static_cast<std::int64_t>(rng.below(1000000));
    append_int(text, rng.one_in(8) ? -magnitude : magnitude);

    // Mostly short decimals, sometimes a float that needs all 17 digits.
    text += R"(,"ratio":)";
    char buf[32];
    double ratio = static_cast<double>(rng.below(100000)) / 1000.0;
    // The shift leaves 53 bits and the divisor is 2^53, so the result lies in [0, 1) and is exact.
    if (rng.one_in(4)) ratio = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
    text.append(buf, std::to_chars(buf, buf + sizeof buf, ratio).ptr);
    // A whole ratio such as 42 is printed without a point; this makes it "42.0", still a float to
    // readers.
    if (ratio == static_cast<double>(static_cast<std::int64_t>(ratio))) text += ".0";

    text += R"(,"createdAt":")";
    append_padded(text, 2000 + static_cast<unsigned>(rng.below(30)), 4);
    text.push_back('-');
    append_padded(text, 1 + static_cast<unsigned>(rng.below(12)), 2);
    text.push_back('-');
    // Stops at 28, a day that exists in every month.
    append_padded(text, 1 + static_cast<unsigned>(rng.below(28)), 2);
    text.push_back('T');
    append_padded(text, static_cast<unsigned>(rng.below(24)), 2);
    text.push_back(':');
    append_padded(text, static_cast<unsigned>(rng.below(60)), 2);
    text.push_back(':');
    append_padded(text, static_cast<unsigned>(rng.below(60)), 2);
    // About one time in four ends at the seconds, so readers meet both forms.
    if (!rng.one_in(4)) {
      text.push_back('.');
      append_padded(text, static_cast<unsigned>(rng.below(1000)), 3);
    }

    text += R"(","tags":[)";
    // Zero to three tags, so empty arrays occur, and the same tag may repeat.
    const auto tag_count = rng.below(4);
    for (std::uint64_t t = 0; t < tag_count; ++t) {
      if (t > 0) text.push_back(',');
      text.push_back('"');
      text += kTags[rng.below(std::size(kTags))];
      text.push_back('"');
    }
    text += "]}";
  }
  text.push_back(']');
  return text;
}

}  // namespace quib::bench
