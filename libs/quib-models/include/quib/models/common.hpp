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
const codec::RecordSchema<InheritedBoolSetting>& record_schema(const InheritedBoolSetting*);

struct InheritedIntSetting {
  bool enabled = false;
  std::int32_t value = 0;
  bool operator==(const InheritedIntSetting&) const = default;
};
const codec::RecordSchema<InheritedIntSetting>& record_schema(const InheritedIntSetting*);

struct InheritedHttpVersionSetting {
  bool enabled = false;
  HttpVersion value = HttpVersion::Auto;
  bool operator==(const InheritedHttpVersionSetting&) const = default;
};
const codec::RecordSchema<InheritedHttpVersionSetting>& record_schema(
    const InheritedHttpVersionSetting*);

// Byte counts and durations kept in 32 bits: larger values are stored as the largest one.
std::int32_t clamp_count(std::uint64_t count);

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
const codec::RecordSchema<HttpRequestHeader>& record_schema(const HttpRequestHeader*);

struct HttpUrlParameter {
  bool enabled = true;
  std::string name;
  std::string value;
  std::optional<std::string> id;
  bool operator==(const HttpUrlParameter&) const = default;
};
const codec::RecordSchema<HttpUrlParameter>& record_schema(const HttpUrlParameter*);

struct EnvironmentVariable {
  bool enabled = true;
  std::string name;
  std::string value;
  std::optional<std::string> id;
  bool operator==(const EnvironmentVariable&) const = default;
};
const codec::RecordSchema<EnvironmentVariable>& record_schema(const EnvironmentVariable*);

// The `authentication` member of requests, folders and workspaces: a map from name to any JSON
// value. Its values are credentials, so its debug form shows the keys and hides the values.
using AuthenticationMap = std::map<std::string, Json>;
struct AuthenticationMapCodec : codec::Codec<AuthenticationMap> {
  static void write_debug(std::string& out, const AuthenticationMap& map);
};

}  // namespace quib::models

// Members that several records hold: their conversions are compiled once, in common.cpp.
#define QUIB_MODELS_SHARED_MEMBER_OPS(prefix)                                                      \
  prefix template struct CodecOpsOf<models::AuthenticationMapCodec, models::AuthenticationMap>;    \
  QUIB_CODEC_DEFAULT_OPS(prefix, models::InheritedBoolSetting)                                     \
  QUIB_CODEC_DEFAULT_OPS(prefix, models::InheritedIntSetting)                                      \
  QUIB_CODEC_DEFAULT_OPS(prefix, models::InheritedHttpVersionSetting)                              \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::vector<models::HttpRequestHeader>)                           \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::vector<models::HttpUrlParameter>)

namespace quib::codec {
QUIB_MODELS_SHARED_MEMBER_OPS(extern)
}  // namespace quib::codec
