// The one compile of nlohmann's parser and serializer that json.hpp declares.
#include "quib/codec/json.hpp"

namespace nlohmann::detail {
template class lexer<nlohmann::json, QuibStringInput>;
template class lexer<nlohmann::json, QuibCharsInput>;
template class parser<nlohmann::json, QuibStringInput>;
template class parser<nlohmann::json, QuibCharsInput>;
template class json_sax_dom_parser<nlohmann::json>;
template class json_sax_dom_callback_parser<nlohmann::json>;
template class serializer<nlohmann::json>;
}  // namespace nlohmann::detail
