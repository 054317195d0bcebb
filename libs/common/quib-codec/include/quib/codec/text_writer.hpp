// The compact JSON text writer: no white space anywhere, strings escaped minimally, numbers in
// the codec's number text. Everything appends to one growing buffer and cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/json.hpp"

namespace quib::codec {

// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other control characters
// as \u00xx; everything else (solidus, DEL, non-ASCII) as its bytes.
void append_json_string(std::string& out, std::string_view text);
// A JSON value, objects in their (ascending) key order.
void append_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);

// Makes JSON text pure ASCII: every character beyond ASCII becomes \uXXXX (upper-case hex; a
// surrogate pair beyond U+FFFF), which means the same inside a JSON string. A byte sequence that
// is not UTF-8 becomes \uFFFD.
std::string ascii_escape_json_text(std::string_view text);

// A JSON string whose contents are JSON text made pure ASCII, written piece by piece: what
// to_json_text of ascii_escape_json_text of the whole text gives, in one pass, without the text
// or its escaped copy ever standing whole beside it. The output grows in blocks that are never
// copied while it grows; take() joins them into one string of its exact size, freeing each
// block as it goes. A piece must not end inside a UTF-8 sequence. Not for sharing across threads.
class JsonTextInString {
 public:
  JsonTextInString();
  void append(std::string_view json_text);
  // The whole string, closed; the writer is done with.
  std::string take();

 private:
  void put(const char* data, std::size_t size);
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
  std::string scratch_;  // one piece escaped, reused
};

}  // namespace quib::codec
