// The codec next to its peers on the codec benchmark's records, in one process: simdjson's
// On-Demand API and RapidJSON (in situ) fill the same structs the typed reader fills, and
// RapidJSON's Writer writes them. Every contestant runs once per round, in a rotating order, so
// drift in the machine's speed hits all alike; the figures are the min and the median over the
// rounds, and the ratios ours / peer (below 1.0: ours is faster).
//
// First it tells how much a 20 MB array of zeros takes as buffered content.
//
//   ./build/bench/quib_codec_peers [ROUNDS]
#include <malloc.h>
#include <simdjson.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codec_records.hpp"

namespace {

namespace codec = quib::codec;
using quib::bench::SmallRecord;

// Proves that the libraries agree on the records, then times them against each other. main() reads
// the generated text with the codec and takes that result as the reference; read_simdjson(),
// read_rapidjson() and write_rapidjson() must reproduce it before any timing starts. The workloads
// are then held as Contestant entries in a read group and a write group, which collect one time
// per round for the closing table. A failed check ends in fail(), which aborts, so the table
// appears only when the results match.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "codec_peers: %s\n", what);
  std::abort();
}

// Both peer readers borrow the codec's date parsing, since neither JSON library has a date type.
// The full parser runs only for text the quick one declines.
codec::DateTime date_time(std::string_view text) {
  if (auto quick = codec::parse_plain_date_time(text, false)) return *quick;
  auto full = codec::parse_date_time(text);
  if (!full) fail("a date-time does not read");
  return *full;
}

// The peers deliver 64-bit integers. Checking before narrowing makes 2147483648 fail instead of
// wrapping to -2147483648.
std::int32_t to_i32(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) fail("count out of range");
  return static_cast<std::int32_t>(v);
}

// ---- simdjson On-Demand ------------------------------------------------------------------------

std::vector<SmallRecord> read_simdjson(simdjson::ondemand::parser& parser,
                                       const simdjson::padded_string& text) {
  std::vector<SmallRecord> out;
  // On-Demand parses lazily, as the loops below advance, so parser and text must outlive the loops
  // and each value is consumed where it is met. Errors surface as exceptions, which nothing here
  // catches.
  auto doc = parser.iterate(text);
  for (auto element : doc.get_array()) {
    SmallRecord& r = out.emplace_back();
    for (auto field : element.get_object()) {
      const std::string_view key = field.unescaped_key().value();
      auto value = field.value();
      if (key == "id") {
        // The view points into the parser's string buffer, which the next iterate() reuses; the
        // assignment gives the record its own copy.
        r.id = std::string_view(value.get_string());
      } else if (key == "name") {
        r.name = std::string_view(value.get_string());
      } else if (key == "enabled") {
        r.enabled = value.get_bool();
      } else if (key == "count") {
        r.count = to_i32(value.get_int64());
      } else if (key == "ratio") {
        r.ratio = value.get_double();
      } else if (key == "createdAt") {
        r.created_at = date_time(value.get_string());
      } else if (key == "tags") {
        for (auto tag : value.get_array()) r.tags.emplace_back(std::string_view(tag.get_string()));
      } else {
        fail("unknown key");
      }
    }
  }
  return out;
}

// ---- RapidJSON ---------------------------------------------------------------------------------

std::vector<SmallRecord> read_rapidjson(std::string buffer) {
  rapidjson::Document doc;
  // In situ parsing unescapes strings inside the buffer and so destroys the text, which is why the
  // function takes its own copy, at a cost that counts in the timing. Full precision is needed
  // because main() compares ratios exactly and the default conversion may be off in the last
  // digits.
  doc.ParseInsitu<rapidjson::kParseFullPrecisionFlag>(buffer.data());
  if (doc.HasParseError() || !doc.IsArray()) fail("rapidjson cannot read the text");
  std::vector<SmallRecord> out;
  // The parsed document knows its element count, so the vector is allocated once; the forward-only
  // simdjson reader has to let it grow.
  out.reserve(doc.Size());
  for (auto& element : doc.GetArray()) {
    SmallRecord& r = out.emplace_back();
    for (auto& m : element.GetObject()) {
      const std::string_view key(m.name.GetString(), m.name.GetStringLength());
      const auto& v = m.value;
      auto str = [&v] { return std::string_view(v.GetString(), v.GetStringLength()); };
      if (key == "id") {
        r.id = str();
      } else if (key == "name") {
        r.name = str();
      } else if (key == "enabled") {
        r.enabled = v.GetBool();
      } else if (key == "count") {
        r.count = to_i32(v.GetInt64());
      } else if (key == "ratio") {
        r.ratio = v.GetDouble();
      } else if (key == "createdAt") {
        r.created_at = date_time(str());
      } else if (key == "tags") {
        for (auto& tag : v.GetArray()) r.tags.emplace_back(tag.GetString(), tag.GetStringLength());
      } else {
        fail("unknown key");
      }
    }
  }
  return out;
}

std::string write_rapidjson(const std::vector<SmallRecord>& records) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Reused for all records: clear() keeps the capacity, so dates do not cost an allocation each.
  std::string date;
  w.StartArray();
  for (const auto& r : records) {
    w.StartObject();
    // Key lengths are given by hand and must match the literals, or the key is cut short or read
    // past its end.
    w.Key("id", 2);
    w.String(r.id.data(), static_cast<rapidjson::SizeType>(r.id.size()));
    w.Key("name", 4);
    w.String(r.name.data(), static_cast<rapidjson::SizeType>(r.name.size()));
    w.Key("enabled", 7);
    w.Bool(r.enabled);
    w.Key("count", 5);
    w.Int(r.count);
    w.Key("ratio", 5);
    w.Double(r.ratio);
    w.Key("createdAt", 9);
    date.clear();
    codec::append_date_time(date, r.created_at);
    w.String(date.data(), static_cast<rapidjson::SizeType>(date.size()));
    w.Key("tags", 4);
    w.StartArray();
    for (const auto& t : r.tags) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---- rounds ------------------------------------------------------------------------------------

struct Contestant {
  const char* name;
  // One complete pass. The closures hold main()'s locals by reference, so they must not outlive
  // them.
  std::function<void()> run;
  std::vector<double> ms;
};

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
// Takes a copy because sorting would reorder the caller's samples. {4, 1, 3, 2} sorts to {1, 2, 3,
// 4} and gives (2 + 3) / 2 = 2.5. The input must not be empty, which main() ensures by rejecting
// zero rounds.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Covers the whole process, so only the difference between two calls says anything.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;  // small blocks and mapped ones
}

// The buffered form of a 20 MB array of zeros, in bytes held on the heap once read.
void report_buffered_size() {
  // Two bytes per zero: the loop stops at 20,000,000 bytes, which is 10,000,000 zeros, and the
  // bracket adds one more.
  std::string text = "[0";
  while (text.size() < 20'000'000) text += ",0";
  text += "]";
  // Taken after the text is built, so the text is not counted.
  const std::size_t before = heap_in_use();
  // Declared outside the block so that the reader is gone at the second measurement while the
  // content is still held.
  codec::Content content;
  {
    codec::TextReader reader(text);
    if (!reader.parse_content(content)) fail("the zeros do not read");
  }
  const std::size_t held = heap_in_use() - before;
  std::printf("buffered content of %zu bytes of zeros: %.1f MB, %.2f times the text\n\n",
              text.size(), static_cast<double>(held) / 1e6,
              static_cast<double>(held) / static_cast<double>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi() gives 0 for text that is not a number, so that ends in the usage message too.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (rounds <= 0) fail("usage: quib_codec_peers [ROUNDS]");

  report_buffered_size();
  const std::string text = quib::bench::make_text();
  auto ours = codec::from_json_text<std::vector<SmallRecord>>(text);
  if (!ours) fail("the codec cannot read the text");
  const std::vector<SmallRecord>& records = *ours;

  // simdjson may read beyond the end of its input and needs padding there. The padded copy is made
  // once, outside the timed runs.
  const simdjson::padded_string padded(text);
  // Shared by all rounds, so its buffers are already allocated when timing starts.
  simdjson::ondemand::parser parser;
  if (read_simdjson(parser, padded) != records) fail("simdjson reads other records");
  if (read_rapidjson(text) != records) fail("rapidjson reads other records");
  auto back = codec::from_json_text<std::vector<SmallRecord>>(write_rapidjson(records));
  if (!back || *back != records) fail("rapidjson writes other records");

  // Adding up the result sizes and printing a digit of the sum keeps the compiler from dropping
  // the work.
  std::size_t sink = 0;
  // The codec's entry must stay first in each group: the table takes front() as the base of its
  // ratios.
  std::vector<Contestant> read = {
      {"quib typed read", [&] { sink += codec::from_json_text<std::vector<SmallRecord>>(text)->size(); }, {}},
      {"simdjson On-Demand", [&] { sink += read_simdjson(parser, padded).size(); }, {}},
      {"RapidJSON in situ", [&] { sink += read_rapidjson(text).size(); }, {}},
  };
  std::vector<Contestant> write = {
      {"quib write", [&] { sink += codec::to_json_text(records).size(); }, {}},
      {"RapidJSON Writer", [&] { sink += write_rapidjson(records).size(); }, {}},
  };

  for (int round = 0; round < rounds; ++round) {
    for (auto* group : {&read, &write}) {
      const std::size_t n = group->size();
      for (std::size_t k = 0; k < n; ++k) {
        // With three contestants, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0, and round 3 starts
        // at 0 again.
        Contestant& c = (*group)[(k + static_cast<std::size_t>(round)) % n];
        const auto start = std::chrono::steady_clock::now();
        // Includes destroying the result, which is a temporary inside the closure.
        c.run();
        const auto stop = std::chrono::steady_clock::now();
        c.ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      }
    }
  }

  std::printf("%zu bytes, %zu records, %d rounds (sink %zu)\n", text.size(), records.size(),
              rounds, sink % 10);
  for (auto* group : {&read, &write}) {
    const Contestant& base = group->front();
    std::printf("\n%-20s %9s %9s %12s %12s\n", "", "min ms", "median ms", "ours/it min",
                "ours/it med");
    // The base time is divided by the row's: 20 ms against a peer's 25 ms prints 0.80, and the
    // base row itself prints 1.00.
    for (const auto& c : *group) {
      std::printf("%-20s %9.2f %9.2f %12.2f %12.2f\n", c.name, min_of(c.ms), median_of(c.ms),
                  min_of(base.ms) / min_of(c.ms), median_of(base.ms) / median_of(c.ms));
    }
  }
  return 0;
}
