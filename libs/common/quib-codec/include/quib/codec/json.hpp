// The JSON value tree: nlohmann's default json keeps object keys in ascending byte order and,
// when text repeats a key, the last value, which is what the records' JSON-value members need.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quib::codec {
using Json = nlohmann::json;
}  // namespace quib::codec

// nlohmann's parser, lexer and serializer are templates that every source which parses or dumps
// would compile again. They are compiled once, in json.cpp, for the inputs this code parses: a
// std::string, and contiguous characters (string_view, char pointers and arrays); other inputs
// still compile their own. Sources take JSON through this header, not nlohmann's, so that they
// see these declarations.
namespace nlohmann::detail {
using QuibStringInput = iterator_input_adapter<std::string::const_iterator>;
using QuibCharsInput = iterator_input_adapter<const char*>;
extern template class lexer<nlohmann::json, QuibStringInput>;
extern template class lexer<nlohmann::json, QuibCharsInput>;
extern template class parser<nlohmann::json, QuibStringInput>;
extern template class parser<nlohmann::json, QuibCharsInput>;
extern template class json_sax_dom_parser<nlohmann::json>;
extern template class json_sax_dom_callback_parser<nlohmann::json>;
extern template class serializer<nlohmann::json>;
}  // namespace nlohmann::detail
