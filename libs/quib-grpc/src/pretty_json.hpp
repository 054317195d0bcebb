// Indented JSON text of a response, as nlohmann's dump(2, ' ', false, replace) writes it, byte
// for byte: what windows and stored events have always shown. Its escaper decodes every
// character of every string one at a time, which made a stream of large replies wait on the
// text; this one copies well-formed strings eight bytes at a time and leaves the rest to it.
#pragma once

#include "quib/codec/json.hpp"

#include <string>

namespace quib::grpc {

std::string pretty_json_text(const nlohmann::ordered_json& value);

}  // namespace quib::grpc
