// Metadata going out (checked against what the gRPC library sends) and coming in (binary
// values written as escaped text).
#include "quib/grpc/metadata.hpp"

#include <fmt/format.h>

#include "quib/codec/base64.hpp"
#include "quib/http/text.hpp"


namespace quib::grpc {
namespace {

// The gRPC library's legal key characters; it aborts the process on any other.
bool legal_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

// Printable ASCII only, as the library takes a text value; it aborts the process on any other.
bool legal_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

using http::text::lower;

void escape_decoded(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (byte >= 0x20 && byte <= 0x7E) {
    out += static_cast<char>(byte);
  } else {
    out += fmt::format("\\x{:02x}", byte);
  }
}

void escape_raw(std::string& out, unsigned char byte) {
  if (byte == '"') {
    out += "\\\"";
  } else if (byte == '\t' || (byte >= 0x20 && byte <= 0x7E)) {
    out += static_cast<char>(byte);
  } else {
    out += fmt::format("\\x{:x}", byte);
  }
}

std::string binary_text(std::string_view value) {
  std::string out;
  if (auto decoded = codec::base64_decode(value, {.padding = codec::Base64Padding::Optional})) {
    out = "b\"";
    for (const char c : *decoded) escape_decoded(out, static_cast<unsigned char>(c));
  } else {
    out = "b[invalid]\"";
    for (const char c : value) escape_raw(out, static_cast<unsigned char>(c));
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<MetadataEntries, Error> outgoing_metadata(const MetadataMap& metadata) {
  // Walked in byte order, so of two keys equal but for letter case the later one stays.
  std::map<std::string, std::string> by_key;
  for (const auto& [key, value] : metadata) {
    std::string name = lower(key);
    if (!legal_key(name) || name.ends_with("-bin")) return std::unexpected(Error::invalid_metadata_key(key));
    if (!legal_value(value)) return std::unexpected(Error::invalid_metadata_value(value));
    by_key.insert_or_assign(std::move(name), value);
  }
  return MetadataEntries(by_key.begin(), by_key.end());
}

MetadataMap metadata_to_map(const MetadataEntries& received) {
  MetadataMap out;
  for (const auto& [key, value] : received) {
    out.insert_or_assign(key, key.ends_with("-bin") ? binary_text(value) : value);
  }
  return out;
}

}  // namespace quib::grpc
