// Reads arbitrary bytes as buffered content and as a JSON value, then reads the record from both
// and from the text itself. The dialects may disagree where they are meant to (repeated keys,
// member order, the content-only forms of variant names); everything else must agree.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_records.hpp"

using namespace quib::fuzz;

namespace {

// A JSON value keeps only the last of repeated keys, so only content without them can be held
// to the value's outcome.
bool has_repeated_keys(const Content& c) {
  if (c.kind() == Content::Kind::Seq) {
    for (const Content& element : c.as_seq()) {
      if (has_repeated_keys(element)) return true;
    }
  } else if (c.kind() == Content::Kind::Map) {
    const ContentMap& map = c.as_map();
    for (std::size_t i = 0; i < map.size(); ++i) {
      for (std::size_t j = i + 1; j < map.size(); ++j) {
        if (map[i].first == map[j].first) return true;
      }
      if (has_repeated_keys(map[i].second)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Content content;
  TextReader reader(text);
  const bool content_ok = reader.parse_content(content) && reader.finish();
  auto value = from_json_text<Json>(text);
  // Both builders share the syntax and the nesting budget.
  require(content_ok == value.has_value());
  if (!content_ok) return 0;

  // Content and value carry the same information once repeated keys are settled last-wins.
  require(Content(content).to_json() == *value);
  require(Content::from_json(Json(*value)).to_json() == *value);

  auto from_buffer = from_content<Sample>(Content(content));
  auto from_value = from_json_value<Sample>(Json(*value));
  if (from_buffer) check_round_trips(*from_buffer);
  if (from_value) check_round_trips(*from_value);

  // Content is the most lenient dialect: without repeated keys, what a value reads it reads too.
  if (from_value && !has_repeated_keys(content)) require(from_buffer && *from_buffer == *from_value);

  // Text is the strictest: what it reads, both others read alike.
  if (auto from_text = from_json_text<Sample>(text)) {
    require(from_buffer && *from_buffer == *from_text);
    require(from_value && *from_value == *from_text);
  }
  return 0;
}
