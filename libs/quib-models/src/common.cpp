// Field tables of the shared small records.
#include "quib/models/common.hpp"

#include <algorithm>
#include <limits>

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The list is positional: a name's place must match its enumerator's value, so both have to change
// together.
codec::Names enum_names(HttpVersion) {
  static constexpr std::string_view names[] = {"auto", "http1", "http2"};
  return names;
}

const RecordSchema<InheritedBoolSetting>& record_schema(const InheritedBoolSetting*) {
  static const Field<InheritedBoolSetting> fields[] = {
      field<&InheritedBoolSetting::enabled>("enabled"),
      field<&InheritedBoolSetting::value>("value"),
  };
  static const RecordSchema schema{"InheritedBoolSetting", fields};
  return schema;
}

const RecordSchema<InheritedIntSetting>& record_schema(const InheritedIntSetting*) {
  static const Field<InheritedIntSetting> fields[] = {
      field<&InheritedIntSetting::enabled>("enabled"),
      field<&InheritedIntSetting::value>("value"),
  };
  static const RecordSchema schema{"InheritedIntSetting", fields};
  return schema;
}

const RecordSchema<InheritedHttpVersionSetting>& record_schema(const InheritedHttpVersionSetting*) {
  static const Field<InheritedHttpVersionSetting> fields[] = {
      field<&InheritedHttpVersionSetting::enabled>("enabled"),
      field<&InheritedHttpVersionSetting::value>("value"),
  };
  static const RecordSchema schema{"InheritedHttpVersionSetting", fields};
  return schema;
}

namespace {

// Shared by the records that have these four members. The statics exist once per Row and are built
// on the first call, so a later call with another name for the same Row would still get the first
// name; each Row therefore needs a single fixed name.
template <class Row>
const RecordSchema<Row>& name_value_schema(std::string_view name) {
  static const Field<Row> fields[] = {
      field<&Row::enabled>("enabled"),
      field<&Row::name>("name"),
      field<&Row::value>("value"),
      field<&Row::id>("id"),
  };
  static const RecordSchema schema{name, fields};
  return schema;
}

}  // namespace

const RecordSchema<HttpRequestHeader>& record_schema(const HttpRequestHeader*) {
  return name_value_schema<HttpRequestHeader>("HttpRequestHeader");
}
const RecordSchema<HttpUrlParameter>& record_schema(const HttpUrlParameter*) {
  return name_value_schema<HttpUrlParameter>("HttpUrlParameter");
}
const RecordSchema<EnvironmentVariable>& record_schema(const EnvironmentVariable*) {
  return name_value_schema<EnvironmentVariable>("EnvironmentVariable");
}

// Counts above the 32-bit maximum stick there instead of wrapping: 3000000000 gives 2147483647,
// where a bare cast would give -1294967296.
std::int32_t clamp_count(std::uint64_t count) {
  // std::min needs both arguments in one type, and comparing as 64-bit unsigned keeps the full
  // count until it is known to fit.
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Writes the keys but puts *** for each value, so credentials stay out of debug output while it
// still shows which entries are set. An empty map gives {}.
void AuthenticationMapCodec::write_debug(std::string& out, const AuthenticationMap& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    // The separator goes before each entry but the first, which leaves none trailing.
    if (!first) out += ", ";
    first = false;
    codec::Codec<std::string>::write_debug(out, key);
    out += ": ***";
  }
  out.push_back('}');
}

}  // namespace quib::models

namespace quib::codec {
QUIB_MODELS_SHARED_MEMBER_OPS()
}  // namespace quib::codec
