// Small records and enums shared by several model records: the HTTP version, the inherited
// request settings of folders and requests, the name-value rows of headers, URL parameters and
// environment variables, and the authentication map whose values are credentials.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/codec.hpp"

namespace quib::models {

using codec::DateTime;
using codec::Json;

enum class HttpVersion : std::uint8_t { Auto, Http1, Http2 };
codec::Names enum_names(HttpVersion);

// A folder's or request's own value for one request setting; while `enabled` is false the
// record defers to its parent.
struct InheritedBoolSetting {
  bool enabled = false;
  bool value = true;
  bool operator==(const InheritedBoolSetting&) const = default;
};
const codec::Schema& record_schema(const InheritedBoolSetting*);

struct InheritedIntSetting {
  bool enabled = false;
  std::int32_t value = 0;
  bool operator==(const InheritedIntSetting&) const = default;
};
const codec::Schema& record_schema(const InheritedIntSetting*);

struct InheritedHttpVersionSetting {
  bool enabled = false;
  HttpVersion value = HttpVersion::Auto;
  bool operator==(const InheritedHttpVersionSetting&) const = default;
};
const codec::Schema& record_schema(const InheritedHttpVersionSetting*);

// The default message size of folders and requests: 64 MiB.
inline constexpr std::int32_t kDefaultMessageSize = 67108864;

// The name-value rows share one shape; an absent `enabled` reads as true.
struct HttpRequestHeader {
  bool enabled = true;
  std::string name;
  std::string value;
  std::optional<std::string> id;
  bool operator==(const HttpRequestHeader&) const = default;
};
const codec::Schema& record_schema(const HttpRequestHeader*);

struct HttpUrlParameter {
  bool enabled = true;
  std::string name;
  std::string value;
  std::optional<std::string> id;
  bool operator==(const HttpUrlParameter&) const = default;
};
const codec::Schema& record_schema(const HttpUrlParameter*);

struct EnvironmentVariable {
  bool enabled = true;
  std::string name;
  std::string value;
  std::optional<std::string> id;
  bool operator==(const EnvironmentVariable&) const = default;
};
const codec::Schema& record_schema(const EnvironmentVariable*);

// The `authentication` member of requests, folders and workspaces: a map from name to any JSON
// value. Its values are credentials, so its debug form shows the keys and hides the values.
using AuthenticationMap = std::map<std::string, Json>;
struct AuthenticationMapCodec : codec::Codec<AuthenticationMap> {
  static void write_debug(std::string& out, const AuthenticationMap& map);
};

// ---- JSON columns ----------------------------------------------------------------------------
// Stored rows keep lists, maps and settings as compact JSON text. A column whose text does not
// read as exactly one value gives the field's fallback instead of failing the row: a damaged
// column must not make the whole record unreadable.

template <class T, class C = codec::Codec<T>>
T json_column_or(std::string_view text, T fallback) {
  auto value = codec::from_json_text<T, C>(text);
  return value ? std::move(*value) : std::move(fallback);
}

std::vector<HttpRequestHeader> headers_from_column(std::string_view text);
AuthenticationMap authentication_from_column(std::string_view text);
// Fallback {enabled false, value true}.
InheritedBoolSetting inherited_bool_from_column(std::string_view text);
// Fallback {enabled false, fallback_value}: the owning record's default for that setting
// (0 for timeouts, kDefaultMessageSize for message sizes).
InheritedIntSetting inherited_int_from_column(std::string_view text, std::int32_t fallback_value);
// Fallback {enabled false, Auto}.
InheritedHttpVersionSetting inherited_http_version_from_column(std::string_view text);

}  // namespace quib::models
