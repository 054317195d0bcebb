// gRPC metadata inside the program: a map from text key to text value in byte order of the keys.
// Two rules live here: how such a map goes onto an outgoing request (calls and reflection alike)
// and how received metadata becomes such a map for the event records.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quib/grpc/error.hpp"

namespace quib::grpc {

// std::string compares bytes as unsigned, so "Authorization" sorts before "authorization".
using MetadataMap = std::map<std::string, std::string>;
// Metadata as it travels: (name, value) pairs in order, a name possibly repeated.
using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The entries to put on a request, in the map's key order, keys lower-cased; of two keys that
// differ only in letter case the later one (lower-case letters sort after capitals) wins. A key
// must be non-empty, of the characters the gRPC library sends ([0-9a-z_.-] once lower-cased) and
// not end in "-bin" (binary metadata is never sent); a value must hold only printable ASCII
// (0x20 to 0x7E), the bytes the gRPC library accepts in a text value. Checked before anything is
// sent, since the library stops the program on metadata it refuses.
[[nodiscard]] std::expected<MetadataEntries, Error> outgoing_metadata(const MetadataMap& metadata);

// Received metadata as the records keep it. A key ending in "-bin" holds binary data: its value
// is decoded as standard base64 (padding optional) and written b"..." with escapes (newline,
// return, tab, backslash, quote and NUL as \n \r \t \\ \" \0, other bytes outside 0x20-0x7E
// as \x and two hex digits); a value that does not decode is written
// b[invalid]"..." from the raw text. Text values are kept as received. A repeated key keeps its
// last value.
MetadataMap metadata_to_map(const MetadataEntries& received);

}  // namespace quib::grpc
