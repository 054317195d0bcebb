// The proto3 JSON mapping over dynamic messages, ours rather than the protocol-buffer library's:
// its reader stops at 100 levels and its writer quotes 64-bit integers and indents by one space,
// while requests may nest 127 levels and responses show 64-bit integers as numbers, with every
// field written (defaults too) and two spaces per level. Texts are read with the codec's reader
// (its nesting budget and error positions); responses are built as nlohmann's ordered JSON,
// fields in field-number order, and written as its indented dump writes them.
#include <fmt/format.h>
#include "quib/codec/json.hpp"
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptors.hpp"
#include "pretty_json.hpp"
#include "quib/codec/base64.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/json.hpp"
#include "quib/codec/number_text.hpp"
#include "quib/codec/text_reader.hpp"
#include "quib/grpc/log.hpp"

namespace quib::grpc {
namespace {

using codec::Json;
using OrderedJson = nlohmann::ordered_json;
using FD = pb::FieldDescriptor;

// The value, or the text of what went wrong. Helpers pass the text up, sometimes with the field's
// name added, and the two public functions at the end hand it to their callers.
template <class T>
using Read = std::expected<T, std::string>;

// ---- well-known types ----

enum class WellKnown : std::uint8_t {
  None, Any, Timestamp, Duration, FieldMask, Struct, Value, ListValue, Wrapper, Empty
};

// Whether `type` has the fields of `standard`: their numbers, types, labels and message or enum
// types, and a map's entry fields too (the writers read those by number as well).
bool same_fields(const pb::Descriptor* type, const pb::Descriptor* standard, bool entries = true) {
  // Field numbers are unique within a message, so equal counts plus every standard number found
  // below also rule out extra fields.
  if (type->field_count() != standard->field_count()) return false;
  for (int i = 0; i < standard->field_count(); ++i) {
    const pb::FieldDescriptor* want = standard->field(i);
    const pb::FieldDescriptor* got = type->FindFieldByNumber(want->number());
    if (got == nullptr || got->type() != want->type() || got->is_repeated() != want->is_repeated() ||
        got->is_map() != want->is_map() ||
        (got->real_containing_oneof() == nullptr) != (want->real_containing_oneof() == nullptr)) {
      return false;
    }
    if (want->message_type() != nullptr) {
      // Compared by full name, not by pointer: the same type loaded into another pool has its own
      // descriptor. Stopping at the name also ends the walk for types that refer to each other,
      // such as Struct, Value and ListValue.
      if (got->message_type()->full_name() != want->message_type()->full_name()) return false;
      // A map's entry is a message with key and value fields, and both are compared here. Passing
      // false keeps this to one level.
      if (want->is_map() && entries && !same_fields(got->message_type(), want->message_type(), false)) return false;
    }
    if (want->enum_type() != nullptr && got->enum_type()->full_name() != want->enum_type()->full_name()) return false;
  }
  return true;
}

// The well-known types by their names under "google.protobuf.", each with protobuf's own
// descriptor of it, looked up once: the generated pool locks for every lookup.
struct StandardType {
  // A view of a string literal from the table below, so it stays valid for the whole run.
  std::string_view short_name;
  WellKnown kind;
  // Null when the generated pool has no such type; well_known() then takes no type under that
  // name.
  const pb::Descriptor* descriptor;
};

// The local static is built on the first call, and the language makes concurrent first callers
// wait for it. Later calls only return the reference.
const std::vector<StandardType>& standard_types() {
  static const std::vector<StandardType> types = [] {
    constexpr std::pair<std::string_view, WellKnown> kinds[] = {
        {"Any", WellKnown::Any},
        {"Timestamp", WellKnown::Timestamp},
        {"Duration", WellKnown::Duration},
        {"FieldMask", WellKnown::FieldMask},
        {"Struct", WellKnown::Struct},
        {"Value", WellKnown::Value},
        {"ListValue", WellKnown::ListValue},
        {"Empty", WellKnown::Empty},
        {"DoubleValue", WellKnown::Wrapper},
        {"FloatValue", WellKnown::Wrapper},
        {"Int64Value", WellKnown::Wrapper},
        {"UInt64Value", WellKnown::Wrapper},
        {"Int32Value", WellKnown::Wrapper},
        {"UInt32Value", WellKnown::Wrapper},
        {"BoolValue", WellKnown::Wrapper},
        {"StringValue", WellKnown::Wrapper},
        {"BytesValue", WellKnown::Wrapper},
    };
    std::vector<StandardType> out;
    for (const auto& [short_name, kind] : kinds) {
      const std::string name = "google.protobuf." + std::string(short_name);
      out.push_back({short_name, kind, pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name)});
    }
    return out;
  }();
  return types;
}

// A type is taken as a well-known one by its name only with that type's fields: a server's
// reflection, or a proto file, may give the name to another shape, which the writers and readers
// below would use by field numbers it does not have (a reflection misuse protobuf aborts on, or
// a field that is not there at all).
WellKnown well_known(const pb::Descriptor* type) {
  const std::string& name = type->full_name();
  if (!name.starts_with("google.protobuf.")) return WellKnown::None;
  // 16 is the length of "google.protobuf." with its final dot. A nested name such as
  // google.protobuf.A.B leaves "A.B", which matches no entry.
  const std::string_view short_name = std::string_view(name).substr(16);
  const auto& types = standard_types();
  const auto found = std::ranges::find(types, short_name, &StandardType::short_name);
  if (found == types.end()) return WellKnown::None;
  const pb::Descriptor* standard = found->descriptor;
  // The pointer test settles the generated types at once. The field comparison runs only for a
  // type from another pool.
  if (standard != type && (standard == nullptr || !same_fields(type, standard))) return WellKnown::None;
  return found->kind;
}

// Types whose JSON form is not an object of their fields: inside an Any they stand under "value".
bool custom_json(WellKnown kind) { return kind != WellKnown::None && kind != WellKnown::Empty; }

// The enum is known by its full name. The cpp_type() test must come first, since enum_type() is
// null for a field of another kind.
bool is_null_value(const FD* field) {
  return field->cpp_type() == FD::CPPTYPE_ENUM && field->enum_type()->full_name() == "google.protobuf.NullValue";
}

// "host/foo.Bar" gives "foo.Bar", and a text with no slash gives an empty view. The result points
// into `url`, so it must not outlive that string.
std::string_view type_name_of_url(std::string_view url) {
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
}

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at a year's end, where it shifts no later month.
  y -= m <= 2;
  // Division in C++ rounds toward zero; taking 399 off a negative year first makes it round down,
  // so yoe below stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0 for March 1. For m = 1 the month index is 10 and (153 * 10 + 2)
  // / 5 = 306, so January 1 is day 306. The -3 wraps as unsigned, and the sum comes out right
  // again.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01: era 4, yoe 369, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil(). Day 59 becomes z = 719527, era 4, doe 135139, yoe 370, doy 0
// and mp 0, which is 1970-03-01. The reader also runs it to find dates that do not exist.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Rounds down for negative values, as in days_from_civil(), so doe is never negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; without that, the last days of a year
  // would land in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February, which
  // the next line moves into the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range the mapping allows.
constexpr std::int64_t kMinTimestamp = -62135596800;
// With this bound a year has at most four digits, which the writer's {:04} field relies on.
constexpr std::int64_t kMaxTimestamp = 253402300799;
// Applies to both signs. It equals 10000 * 365.25 * 86400 seconds, about ten thousand years.
constexpr std::int64_t kMaxDurationSeconds = 315576000000;

// Nine digits cut to 3, 6 or 9 as the mapping writes fractions; empty for zero.
std::string fraction(std::int32_t nanos) {
  // 500000000 gives ".500", 1500000 gives ".001500" and 1 gives ".000000001". `nanos` must not be
  // negative, or the sign would land among the digits: timestamp() refuses such a value and
  // duration() passes the magnitude.
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

// "foo_bar" becomes "fooBar". Each underscore is dropped even when no lowercase letter follows it,
// so "foo_1" becomes "foo1" and "a__b" becomes "aB". Such names cannot be recovered, which
// field_mask() checks for.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
    } else if (upper && c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      upper = false;
    } else {
      out += c;
      upper = false;
    }
  }
  return out;
}

// Puts an underscore before each capital and lowers it, so "fooBar" becomes "foo_bar". It undoes
// camel_case() only for names where every underscore stood before a lowercase letter and no
// capital was present.
std::string snake_case(std::string_view camel) {
  std::string out;
  for (const char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// ---- writing ----

class Writer {
 public:
  // The pool is held by reference and must outlive the writer. It is used only to find and decode
  // the payloads of Any.
  explicit Writer(const DescriptorPool::Impl& pool) : pool_(pool) {}

  // The one entry for a message at any depth: single(), list() and any() come back here for nested
  // ones, so a well-known type gets its special form wherever it stands.
  Read<OrderedJson> message(const pb::Message& m) {
    const pb::Descriptor* type = m.GetDescriptor();
    switch (well_known(type)) {
      case WellKnown::Any: return any(m);
      case WellKnown::Timestamp: return timestamp(m);
      case WellKnown::Duration: return duration(m);
      case WellKnown::FieldMask: return field_mask(m);
      case WellKnown::Struct: return structure(m);
      case WellKnown::Value: return value(m);
      case WellKnown::ListValue: return list(m);
      // A wrapper shows as its bare value, so an Int32Value of 5 is 5 and not an object. Index -1
      // asks for a singular field.
      case WellKnown::Wrapper: return single(m, type->FindFieldByNumber(1), -1);
      // Empty has no fields, so the ordinary path already gives its form, {}.
      case WellKnown::Empty:
      case WellKnown::None: break;
    }
    return fields(m);
  }

 private:
  Read<OrderedJson> fields(const pb::Message& m) {
    const pb::Descriptor* type = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    std::vector<const FD*> ordered;
    for (int i = 0; i < type->field_count(); ++i) ordered.push_back(type->field(i));
    // The descriptor lists fields in the order they were declared, which need not be the order of
    // their numbers. The ordered JSON object keeps insertion order, so this sort decides the order
    // of the output.
    std::ranges::sort(ordered, {}, [](const FD* f) { return f->number(); });
    OrderedJson out = OrderedJson::object();
    for (const FD* f : ordered) {
      // Must be tested before is_repeated(), which is also true for a map; a map would otherwise
      // come out as an array of entries.
      if (f->is_map()) {
        auto written = map(m, f);
        if (!written) return written;
        out[f->json_name()] = std::move(*written);
      } else if (f->is_repeated()) {
        OrderedJson items = OrderedJson::array();
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          auto item = single(m, f, i);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        out[f->json_name()] = std::move(items);
      } else {
        // Messages, oneof members and optional fields only when set; every other field with
        // its value, default or not.
        if (f->has_presence() && !r->HasField(m, f)) continue;
        auto item = single(m, f, -1);
        if (!item) return item;
        out[f->json_name()] = std::move(*item);
      }
    }
    return out;
  }

  Read<OrderedJson> map(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    const FD* key_field = f->message_type()->map_key();
    const FD* value_field = f->message_type()->map_value();
    OrderedJson out = OrderedJson::object();
    // Reflection shows a map as a list of entry messages. Protobuf leaves the order of a map's
    // entries undefined, and nothing here sorts them.
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
      auto key = single(entry, key_field, -1);
      if (!key) return key;
      auto item = single(entry, value_field, -1);
      if (!item) return item;
      // JSON keys are strings. Numbers and booleans become their JSON text, 5 as "5" and true as
      // "true"; a string key is taken as it is, because dump() would add quotes and escapes.
      std::string name = key->is_string() ? key->get<std::string>() : key->dump();
      out[std::move(name)] = std::move(*item);
    }
    return out;
  }

  static OrderedJson floating(double value) {
    // JSON has no number for these, and nlohmann would dump them as null. The strings used here
    // are the ones Reader::floating() takes back.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return value;
  }

  // A float's shortest digits, read back as a double, so 0.1f shows as 0.1.
  static OrderedJson floating(float value) {
    if (!std::isfinite(value)) return floating(static_cast<double>(value));
    char buffer[64];
    // to_chars writes the fewest digits that identify the float. Widening 0.1f directly would show
    // 0.10000000149011612; going through the text "0.1" gives the double that prints as 0.1.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    std::from_chars(buffer, written.ptr, widened);
    return widened;
  }

  // One value of `f`: `index` in a list, -1 for a singular field.
  Read<OrderedJson> single(const pb::Message& m, const FD* f, int index) {
    const pb::Reflection* r = m.GetReflection();
    const bool list = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: return OrderedJson(list ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      case FD::CPPTYPE_INT64: return OrderedJson(list ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      case FD::CPPTYPE_UINT32: return OrderedJson(list ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      case FD::CPPTYPE_UINT64: return OrderedJson(list ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      case FD::CPPTYPE_DOUBLE: return floating(list ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      case FD::CPPTYPE_FLOAT: return floating(list ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      case FD::CPPTYPE_BOOL: return OrderedJson(list ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      case FD::CPPTYPE_STRING: {
        std::string text = list ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
        // A bytes field has the same cpp_type as a string but may hold bytes that are not UTF-8,
        // so it has to leave as base64.
        if (f->type() == FD::TYPE_BYTES) return OrderedJson(codec::base64_encode(text));
        return OrderedJson(std::move(text));
      }
      case FD::CPPTYPE_ENUM: {
        // The JSON form is null whatever number the field holds, so the number is not read.
        if (is_null_value(f)) return OrderedJson(nullptr);
        const int number = list ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        // If several names share a number, protobuf returns the first one defined. A number with
        // no name is written as the number itself, so the value is not lost.
        const pb::EnumValueDescriptor* known = f->enum_type()->FindValueByNumber(number);
        if (known == nullptr) return OrderedJson(number);
        return OrderedJson(known->name());
      }
      case FD::CPPTYPE_MESSAGE:
        return message(list ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    }
    // Every cpp_type has a case that returns; this only covers a value outside the enum.
    return std::unexpected(fmt::format("unsupported field type in {}", f->full_name()));
  }

  // Finds the payload's type by the URL's last part, decodes the bytes with it and writes the
  // result through message(), so an Any within an Any works too. An unknown type or bytes that do
  // not decode fail the whole message.
  Read<OrderedJson> any(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const pb::Descriptor* type = m.GetDescriptor();
    const std::string url = r->GetString(m, type->FindFieldByNumber(1));
    const std::string bytes = r->GetString(m, type->FindFieldByNumber(2));
    // An Any with nothing set is {}, which Reader::any() takes back as unset. With either field
    // filled, the type must be found.
    if (url.empty() && bytes.empty()) return OrderedJson::object();
    const pb::Descriptor* payload_type = pool_.message(type_name_of_url(url));
    if (payload_type == nullptr) return std::unexpected(fmt::format("Any type not found in the pool: {}", url));
    auto payload = decode_message(pool_, payload_type, bytes);
    if (!payload) return std::unexpected(fmt::format("Any value of type {} does not decode", url));
    auto written = message(**payload);
    if (!written) return written;
    OrderedJson out = OrderedJson::object();
    // Inserted first, so it also stands first in the text.
    out["@type"] = url;
    // A Duration payload gives "value": "1.500s" beside "@type", since a string has no members to
    // merge. An ordinary message has its fields placed next to "@type" in the same object.
    if (custom_json(well_known(payload_type))) {
      out["value"] = std::move(*written);
    } else {
      for (auto& [key, item] : written->items()) out[key] = std::move(item);
    }
    return out;
  }

  static Read<OrderedJson> timestamp(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const std::int64_t seconds = r->GetInt64(m, m.GetDescriptor()->FindFieldByNumber(1));
    const std::int32_t nanos = r->GetInt32(m, m.GetDescriptor()->FindFieldByNumber(2));
    // Nanos count forward even before 1970: half a second before the epoch is seconds -1 with
    // nanos 500000000, so a negative count is refused.
    if (seconds < kMinTimestamp || seconds > kMaxTimestamp || nanos < 0 || nanos > 999999999) {
      return std::unexpected(std::string("Timestamp is out of range"));
    }
    // Rounds down, so that `rest` is a time within the day. Seconds = -1 gives day -1 and rest
    // 86399, or 1969-12-31T23:59:59; plain division would give day 0 and rest -1.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t rest = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    return OrderedJson(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", year, month, day, rest / 3600,
                                   rest / 60 % 60, rest % 60, fraction(nanos)));
  }

  static Read<OrderedJson> duration(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const std::int64_t seconds = r->GetInt64(m, m.GetDescriptor()->FindFieldByNumber(1));
    const std::int32_t nanos = r->GetInt32(m, m.GetDescriptor()->FindFieldByNumber(2));
    // Unlike a timestamp, both parts carry the sign, so they must agree unless one of them is
    // zero.
    if (seconds < -kMaxDurationSeconds || seconds > kMaxDurationSeconds || nanos < -999999999 ||
        nanos > 999999999 || (seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) {
      return std::unexpected(std::string("Duration is out of range"));
    }
    // Nanos count as well: seconds 0 with nanos -500000000 has no sign in its seconds but must be
    // written "-0.500s". The sign is written once, in front, and both parts follow as magnitudes.
    const bool negative = seconds < 0 || nanos < 0;
    const std::uint64_t whole = seconds < 0 ? static_cast<std::uint64_t>(-seconds) : static_cast<std::uint64_t>(seconds);
    return OrderedJson(fmt::format("{}{}{}s", negative ? "-" : "", whole, fraction(nanos < 0 ? -nanos : nanos)));
  }

  static Read<OrderedJson> field_mask(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const FD* paths = m.GetDescriptor()->FindFieldByNumber(1);
    std::string out;
    for (int i = 0; i < r->FieldSize(m, paths); ++i) {
      const std::string& path = r->GetRepeatedString(m, paths, i);
      std::string camel = camel_case(path);
      // Only paths that survive the way there and back are written. "foo_bar" does; "foo_1" would
      // return as "foo1" and "fooBar" as "foo_bar", each naming another field, so both are errors.
      if (snake_case(camel) != path) return std::unexpected(fmt::format("FieldMask path `{}` has no JSON form", path));
      if (i > 0) out += ',';
      out += camel;
    }
    return OrderedJson(std::move(out));
  }

  Read<OrderedJson> structure(const pb::Message& m) {
    // Field 1 is the map from names to Values. map() makes the object, and each Value comes back
    // through message() to value().
    return map(m, m.GetDescriptor()->FindFieldByNumber(1));
  }

  Read<OrderedJson> value(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const pb::OneofDescriptor* kind = m.GetDescriptor()->FindOneofByName("kind");
    const FD* set = kind == nullptr ? nullptr : r->GetOneofFieldDescriptor(m, kind);
    // A Value in which no kind was set is written as null, the same as one holding null_value.
    if (set == nullptr) return OrderedJson(nullptr);
    // The strings "NaN" and "Infinity" would read back as a string_value.
    if (set->cpp_type() == FD::CPPTYPE_DOUBLE && !std::isfinite(r->GetDouble(m, set))) {
      return std::unexpected(fmt::format("Value holds {}, which JSON has no number for", r->GetDouble(m, set)));
    }
    // The set member picks the form by its own type: null_value becomes null, and struct_value and
    // list_value go through message() to structure() and list().
    return single(m, set, -1);
  }

  Read<OrderedJson> list(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const FD* values = m.GetDescriptor()->FindFieldByNumber(1);
    OrderedJson out = OrderedJson::array();
    for (int i = 0; i < r->FieldSize(m, values); ++i) {
      // Goes through message() rather than straight to value(): same_fields() matched the element
      // type by name alone, and message() checks its fields before value() relies on them.
      auto item = message(r->GetRepeatedMessage(m, values, i));
      if (!item) return item;
      out.push_back(std::move(*item));
    }
    return out;
  }

  const DescriptorPool::Impl& pool_;
};

// ---- reading ----

// Bytes: either alphabet, padded or not, and the unused bits of the last symbol are not looked at.
constexpr codec::Base64Form kBytesForm{codec::Base64Alphabet::Either, codec::Base64Padding::Optional,
                                       codec::Base64LastBits::Any};

// Whether a text is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_text(std::string_view text) {
  std::size_t at = 0;
  // Moves `at` past a run of digits and returns its length, so a result of 0 means a required
  // digit is missing, as in "1." or "1e".
  auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t start = at;
  const std::size_t whole = digits();
  // A lone 0 is fine, but "01" is not JSON.
  if (whole == 0 || (whole > 1 && text[start] == '0')) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  // The whole text must be used up, so "1 " and "1x" fail.
  return at == text.size();
}

std::string describe(const Json& j) { return codec::describe_json(j); }

std::string invalid_type(const Json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(j), expected);
}

// The mirror of Writer: walks a parsed JSON tree and fills the message it is given. After an error
// that message may be partly filled, so the caller must drop it, as read_json_message() does.
class Reader {
 public:
  explicit Reader(const DescriptorPool::Impl& pool) : pool_(pool) {}

  // Chooses the JSON form by the target's type, never by the JSON itself. Nested messages return
  // here through single(), so this holds at each depth.
  Read<void> message(const Json& j, pb::Message& m) {
    const pb::Descriptor* type = m.GetDescriptor();
    switch (well_known(type)) {
      case WellKnown::Any: return any(j, m);
      case WellKnown::Timestamp: return timestamp(j, m);
      case WellKnown::Duration: return duration(j, m);
      case WellKnown::FieldMask: return field_mask(j, m);
      case WellKnown::Struct: return structure(j, m);
      case WellKnown::Value: return value(j, m);
      case WellKnown::ListValue: return list(j, m);
      // The bare value is read straight into field 1, where the ordinary path would ask for an
      // object.
      case WellKnown::Wrapper: return field(j, m, type->FindFieldByNumber(1));
      case WellKnown::Empty:
      case WellKnown::None: break;
    }
    return fields(j, m, nullptr);
  }

 private:
  // Takes either spelling, so "fooBar" and "foo_bar" both reach the field foo_bar. Returns null
  // when neither matches.
  static const FD* find_field(const pb::Descriptor* type, const std::string& key) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FD* f = type->field(i);
      if (f->json_name() == key || f->name() == key) return f;
    }
    return nullptr;
  }

  // Lists the names in the JSON spelling: one field gives "expected `a`", two give "expected `a`
  // or `b`", three give "expected one of `a`, `b`, `c`".
  static std::string unknown_field(const pb::Descriptor* type, const std::string& key) {
    std::string names;
    for (int i = 0; i < type->field_count(); ++i) {
      names += i == 0 ? "" : (i + 1 == type->field_count() ? (i == 1 ? " or " : ", ") : ", ");
      names += fmt::format("`{}`", type->field(i)->json_name());
    }
    if (type->field_count() == 0) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}{}", key, type->field_count() > 2 ? "one of " : "", names);
  }

  // The members of an object as the message's fields; `skip` is a key read by the caller.
  Read<void> fields(const Json& j, pb::Message& m, const char* skip) {
    const pb::Descriptor* type = m.GetDescriptor();
    if (!j.is_object()) return std::unexpected(invalid_type(j, fmt::format("struct {}", type->name())));
    // Field numbers already met. Two different keys can name one field by its two spellings, so
    // distinct keys are not enough to rule out a duplicate.
    std::set<int> seen;
    std::set<const pb::OneofDescriptor*> oneofs;
    for (const auto& [key, item] : j.items()) {
      // Any's "@type" sits among the payload's fields but belongs to none of them, so it must not
      // be reported as unknown.
      if (skip != nullptr && key == skip) continue;
      const FD* f = find_field(type, key);
      if (f == nullptr) return std::unexpected(unknown_field(type, key));
      // Comes before the null test, so a field given once as null and once with a value is still a
      // duplicate.
      if (!seen.insert(f->number()).second) return std::unexpected(fmt::format("duplicate field `{}`", f->json_name()));
      // A null leaves the field unset, except where null is the value itself.
      const bool null_is_value = is_null_value(f) ||
                                 (f->message_type() != nullptr && f->message_type()->full_name() == "google.protobuf.Value");
      // Leaves before the oneof test, so {"a": null, "b": 1} is accepted for two members of one
      // oneof: only b counts as set.
      if (item.is_null() && !null_is_value) continue;
      // The "real" call leaves out the one-member oneof that protobuf makes up for a proto3
      // optional field.
      if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
        if (!oneofs.insert(oneof).second) {
          return std::unexpected(fmt::format("more than one field of oneof `{}` is set", oneof->name()));
        }
      }
      if (auto read = field(item, m, f); !read) {
        // Each level adds its own name on the way out, so the innermost field comes first: "... at
        // field `inner` at field `outer`".
        return std::unexpected(fmt::format("{} at field `{}`", read.error(), f->json_name()));
      }
    }
    return {};
  }

  // Reads a whole field by its shape: an object for a map, an array for a list, anything else as
  // one value. The map test comes first because a map field also counts as repeated.
  Read<void> field(const Json& j, pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    if (f->is_map()) {
      if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
      const FD* key_field = f->message_type()->map_key();
      const FD* value_field = f->message_type()->map_value();
      for (const auto& [key, item] : j.items()) {
        pb::Message* entry = r->AddMessage(&m, f);
        if (auto read = map_key(key, *entry, key_field); !read) return read;
        // In a message a null can leave the field unset, but a map entry has no such state, so
        // null is refused unless the value type has a null of its own.
        if (item.is_null() && !is_null_value(value_field) &&
            !(value_field->message_type() != nullptr && value_field->message_type()->full_name() == "google.protobuf.Value")) {
          return std::unexpected(invalid_type(item, "a map value"));
        }
        // The entry is a message with a singular value field, hence false even though the map
        // itself is repeated.
        if (auto read = single(item, *entry, value_field, false); !read) return read;
      }
      return {};
    }
    if (f->is_repeated()) {
      if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
      // Nulls are not skipped here as they are in fields(). Each one reaches the element's own
      // reader, which refuses it unless null is one of its values.
      for (const Json& item : j) {
        if (auto read = single(item, m, f, true); !read) return read;
      }
      return {};
    }
    return single(j, m, f, false);
  }

  // A JSON key is always text, so keys of other types are parsed from it. Strings are taken as
  // they are and booleans need the exact words.
  static Read<void> map_key(const std::string& key, pb::Message& entry, const FD* f) {
    const pb::Reflection* r = entry.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_STRING: r->SetString(&entry, f, key); return {};
      case FD::CPPTYPE_BOOL:
        if (key != "true" && key != "false") return std::unexpected(fmt::format("invalid map key `{}`, expected a boolean", key));
        r->SetBool(&entry, f, key == "true");
        return {};
      default: break;
    }
    Json number;
    // Keys follow a stricter rule than integer values: "12" is accepted, "1.0" and "1e2" are not.
    // The range of the key's type is checked afterwards, by scalar().
    if (auto parsed = integer_text(key)) {
      number = *parsed;
    } else {
      return std::unexpected(fmt::format("invalid map key `{}`, expected an integer", key));
    }
    return scalar(number, entry, f, false);
  }

  // An integer written as text ("123", "-4"); none for anything else.
  static std::optional<Json> integer_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Negative texts go through a signed type and the others through an unsigned one; together
    // they cover everything from the lowest int64 to the highest uint64.
    if (text.front() == '-') {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return Json(value);
    }
    std::uint64_t value = 0;
    // from_chars skips no spaces and takes no plus sign, and the test on `end` refuses anything
    // after the digits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return Json(value);
  }

  // A JSON number written as text whose value is whole ("12", "-1.0", "1e5"), exactly: no digit
  // goes through a double. None for anything else, and for magnitudes past 64 bits.
  static std::optional<Json> whole_number_text(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    // Leading zeros ("007") were always read in this form, as protobuf's own parser reads them.
    while (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
    // One minus is already gone and json_number_text() would accept another, so "--5" has to be
    // stopped here.
    if (text.starts_with('-') || !json_number_text(text)) return std::nullopt;
    const auto exponent_at = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exponent_at);
    std::int64_t exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::string_view digits = text.substr(exponent_at + 1);
      const bool down = digits.starts_with('-');
      if (down || digits.starts_with('+')) digits.remove_prefix(1);
      // The mantissa's digits shift the exponent by less than the text's length: past that plus
      // 21 (the 20 digits of 64 bits and one to spare), the value is fractional or too large
      // whatever they are, so counting can stop there and still decide exactly.
      const auto bound = static_cast<std::int64_t>(text.size()) + 21;
      // The cap also keeps the sum from overflowing on a long exponent. For "1e999999999999" the
      // bound is 14 + 21 = 35; 35 zeros after one digit is far past 20 digits, so the answer is
      // the same as with the full exponent.
      for (const char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), bound);
      if (down) exponent = -exponent;
    }
    const auto dot = mantissa.find('.');
    std::string significant(mantissa.substr(0, dot));
    if (dot != std::string_view::npos) {
      significant += mantissa.substr(dot + 1);
      // Moves the point to the end of the digits. "1.5e1" becomes "15" with exponent 1 - 1 = 0,
      // the value 15. "1.50" becomes "150" with exponent -2.
      exponent -= static_cast<std::int64_t>(mantissa.size() - dot - 1);
    }
    const auto first = significant.find_first_not_of('0');
    // Only zeros, so the value is 0 whatever the exponent or sign. This also ensures that the loop
    // below meets a nonzero digit and stops.
    if (first == std::string::npos) return Json(std::uint64_t{0});
    significant.erase(0, first);
    // Moves trailing zeros into the exponent, so that a negative exponent afterwards means a true
    // fraction: "1.0" ends as "1" with exponent 0, while "1.50" ends as "15" with exponent -1.
    while (significant.back() == '0') {
      significant.pop_back();
      ++exponent;
    }
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer number cannot
    // fit. This also bounds how many zeros the next line appends.
    if (exponent < 0 || static_cast<std::int64_t>(significant.size()) + exponent > 20) return std::nullopt;
    significant.append(static_cast<std::size_t>(exponent), '0');
    std::uint64_t magnitude = 0;
    // Twenty digits may still be too many in value, and from_chars reports that as an error.
    const auto [end, error] = std::from_chars(significant.data(), significant.data() + significant.size(), magnitude);
    if (error != std::errc() || end != significant.data() + significant.size()) return std::nullopt;
    if (!negative) return Json(magnitude);
    // A negative number may reach 2^63, one more than a positive int64 can.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    // Subtracted as unsigned, where wrapping is defined. Negating a signed value would overflow
    // for 2^63, which here becomes the lowest int64.
    return Json(static_cast<std::int64_t>(0 - magnitude));
  }

  // An integral value within the range of T: a JSON integer, an integral float, or a number of
  // whole value written as text.
  template <class T>
  static Read<T> integral(const Json& j, std::string_view expected) {
    // `number` is what gets converted; `j` stays as it came, so that errors describe the user's
    // own text.
    Json number = j;
    if (j.is_string()) {
      auto parsed = whole_number_text(j.get_ref<const std::string&>());
      if (!parsed) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(j), expected));
      number = *parsed;
    }
    auto out_of_range = [&] { return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(j), expected)); };
    // Must come before the is_number_integer() test, which nlohmann also answers with true for
    // unsigned numbers; values above the int64 range would then be read wrongly.
    if (number.is_number_unsigned()) {
      const auto v = number.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
      return static_cast<T>(v);
    }
    if (number.is_number_integer()) {
      const auto v = number.get<std::int64_t>();
      // Split by the sign of T so that no comparison mixes signed with unsigned, where a negative
      // value would turn into a huge one.
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return out_of_range();
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return out_of_range();
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return out_of_range();
      }
      return static_cast<T>(v);
    }
    if (number.is_number_float()) {
      const double v = number.get<double>();
      // The upper bound is 2^digits, excluded. For int64 max() is 2^63 - 1, which as a double
      // rounds up to 2^63, so comparing with max() would let 2^63 through to an undefined cast.
      // NaN fails the trunc test, since it never equals itself, and infinities fail the range.
      if (std::trunc(v) != v || v < static_cast<double>(std::numeric_limits<T>::min()) ||
          v >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
        return out_of_range();
      }
      return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(j, expected));
  }

  // Takes a number, one of the three names the writer uses, or a number written as text.
  static Read<double> floating(const Json& j, std::string_view expected) {
    if (j.is_number()) return j.get<double>();
    if (!j.is_string()) return std::unexpected(invalid_type(j, expected));
    const auto& text = j.get_ref<const std::string&>();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars alone is too generous: it also takes "inf", "nan", ".5" and "1.". Texts beyond a
    // double's range, such as "1e999", come back with an error and are refused.
    if (!json_number_text(text) || error != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(j), expected));
    }
    return v;
  }

  // A scalar or enum value into singular field `f` or, with `add`, onto list `f`.
  static Read<void> scalar(const Json& j, pb::Message& m, const FD* f, bool add) {
    const pb::Reflection* r = m.GetReflection();
    // Each case converts first and touches the message only on success, so a refused value leaves
    // the field as it was.
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        auto v = integral<std::int32_t>(j, "i32");
        if (!v) return std::unexpected(std::move(v.error()));
        add ? r->AddInt32(&m, f, *v) : r->SetInt32(&m, f, *v);
        return {};
      }
      case FD::CPPTYPE_INT64: {
        auto v = integral<std::int64_t>(j, "i64");
        if (!v) return std::unexpected(std::move(v.error()));
        add ? r->AddInt64(&m, f, *v) : r->SetInt64(&m, f, *v);
        return {};
      }
      case FD::CPPTYPE_UINT32: {
        auto v = integral<std::uint32_t>(j, "u32");
        if (!v) return std::unexpected(std::move(v.error()));
        add ? r->AddUInt32(&m, f, *v) : r->SetUInt32(&m, f, *v);
        return {};
      }
      case FD::CPPTYPE_UINT64: {
        auto v = integral<std::uint64_t>(j, "u64");
        if (!v) return std::unexpected(std::move(v.error()));
        add ? r->AddUInt64(&m, f, *v) : r->SetUInt64(&m, f, *v);
        return {};
      }
      case FD::CPPTYPE_DOUBLE: {
        auto v = floating(j, "f64");
        if (!v) return std::unexpected(std::move(v.error()));
        add ? r->AddDouble(&m, f, *v) : r->SetDouble(&m, f, *v);
        return {};
      }
      case FD::CPPTYPE_FLOAT: {
        auto v = floating(j, "f32");
        if (!v) return std::unexpected(std::move(v.error()));
        // Values that round to a finite float are taken, the largest float's shortest text included.
        if (!codec::float_fits(*v)) return std::unexpected(fmt::format("invalid value: {}, expected f32", describe(j)));
        // Narrowed only after the check above: converting a double outside the float range is
        // undefined.
        add ? r->AddFloat(&m, f, static_cast<float>(*v)) : r->SetFloat(&m, f, static_cast<float>(*v));
        return {};
      }
      case FD::CPPTYPE_BOOL: {
        // Only a JSON true or false is taken; the text "true" counts as a boolean in a map key
        // alone.
        if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
        add ? r->AddBool(&m, f, j.get<bool>()) : r->SetBool(&m, f, j.get<bool>());
        return {};
      }
      case FD::CPPTYPE_STRING: {
        if (!j.is_string()) return std::unexpected(invalid_type(j, f->type() == FD::TYPE_BYTES ? "a base64 string" : "a string"));
        std::string text = j.get<std::string>();
        if (f->type() == FD::TYPE_BYTES) {
          auto decoded = codec::base64_decode(text, kBytesForm);
          if (!decoded) return std::unexpected(fmt::format("invalid value: {}, expected a base64 string", describe(j)));
          // From here on `text` holds the raw bytes, which protobuf sets through the same string
          // calls.
          text = std::move(*decoded);
        }
        add ? r->AddString(&m, f, std::move(text)) : r->SetString(&m, f, std::move(text));
        return {};
      }
      case FD::CPPTYPE_ENUM: {
        auto number = enum_number(j, f);
        if (!number) return std::unexpected(std::move(number.error()));
        add ? r->AddEnumValue(&m, f, *number) : r->SetEnumValue(&m, f, *number);
        return {};
      }
      case FD::CPPTYPE_MESSAGE: break;
    }
    return std::unexpected(fmt::format("unsupported field type in {}", f->full_name()));
  }

  // Takes a value's name or its number. Names must match exactly, case included, and a number in
  // quotes is looked up as a name, so "1" is not read as 1.
  static Read<int> enum_number(const Json& j, const FD* f) {
    const pb::EnumDescriptor* type = f->enum_type();
    if (is_null_value(f) && j.is_null()) return 0;
    if (j.is_string()) {
      const pb::EnumValueDescriptor* value = type->FindValueByName(j.get_ref<const std::string&>());
      if (value == nullptr) {
        return std::unexpected(fmt::format("unknown variant `{}` of enum {}", j.get_ref<const std::string&>(), type->full_name()));
      }
      return value->number();
    }
    if (j.is_number()) {
      // Uses the rules for integers, so 1.0 is accepted and 1.5 is not.
      auto number = integral<std::int32_t>(j, "i32");
      if (!number) return std::unexpected(std::move(number.error()));
      // A closed (proto2) enum takes its own numbers only.
      if (type->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 && type->FindValueByNumber(*number) == nullptr) {
        return std::unexpected(fmt::format("unknown value {} of enum {}", *number, type->full_name()));
      }
      // An open enum keeps a number it has no name for; the writer shows such a value as a number
      // again.
      return *number;
    }
    return std::unexpected(invalid_type(j, fmt::format("enum {}", type->name())));
  }

  Read<void> single(const Json& j, pb::Message& m, const FD* f, bool add) {
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE) return scalar(j, m, f, add);
    const pb::Reflection* r = m.GetReflection();
    // MutableMessage() marks the field as set even if nothing is then read into it, so {} gives a
    // present but empty message rather than an unset one.
    pb::Message* child = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
    return message(j, *child);
  }

  // Builds the payload as a message of the type named by "@type", reads the JSON into it and
  // stores its serialized bytes. Field 1 is the URL and field 2 the bytes.
  Read<void> any(const Json& j, pb::Message& m) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Any"));
    // The counterpart of the writer's {} for an unset Any: no "@type" is asked for and the message
    // stays empty.
    if (j.empty()) return {};
    auto url = j.find("@type");
    if (url == j.end() || !url->is_string()) return std::unexpected(std::string("missing field `@type`"));
    const std::string& type_url = url->get_ref<const std::string&>();
    const pb::Descriptor* payload_type = pool_.message(type_name_of_url(type_url));
    if (payload_type == nullptr) return std::unexpected(fmt::format("Any type not found in the pool: {}", type_url));
    // The prototype stays with the pool's factory; New() gives a separate message that this
    // function owns and frees on every return.
    std::unique_ptr<pb::Message> payload(pool_.factory.GetPrototype(payload_type)->New());
    if (custom_json(well_known(payload_type))) {
      // With a form of its own, the payload sits whole under "value", so any other key is an error
      // rather than a field.
      for (const auto& [key, item] : j.items()) {
        if (key != "@type" && key != "value") return std::unexpected(fmt::format("unknown field `{}`, expected `@type` or `value`", key));
      }
      auto inner = j.find("value");
      if (inner == j.end()) return std::unexpected(std::string("missing field `value`"));
      if (auto read = message(*inner, *payload); !read) return read;
    } else if (auto read = fields(j, *payload, "@type"); !read) {
      return read;
    }
    const pb::Reflection* r = m.GetReflection();
    // Both fields are written only once the payload has been read, so a failure leaves this Any
    // untouched. The URL is kept as given, with the part before the slash.
    r->SetString(&m, m.GetDescriptor()->FindFieldByNumber(1), type_url);
    r->SetString(&m, m.GetDescriptor()->FindFieldByNumber(2), payload->SerializeAsString());
    return {};
  }

  // Digits of a fraction of a second, at most nine, as nanoseconds.
  static std::optional<std::int32_t> nanos_of(std::string_view digits) {
    // An empty run, as in "1.s", and more than nine digits are refused; nothing is rounded.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::int32_t nanos = 0;
    for (std::size_t i = 0; i < 9; ++i) {
      // Pads on the right with zeros: "5" is 500000000 and "000001" is 1000. Nine digits reach
      // 999999999 at most, which fits 32 bits.
      const char c = i < digits.size() ? digits[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      nanos = nanos * 10 + (c - '0');
    }
    return nanos;
  }

  // Reads exactly `count` digits from `at`. The length is checked first, so a short text gives
  // false and is not read past its end. After a failure `out` may hold part of the number.
  static bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  }

  static Read<void> timestamp(const Json& j, pb::Message& m) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "an RFC 3339 timestamp"));
    const std::string_view text = j.get_ref<const std::string&>();
    auto bad = [&] { return std::unexpected(fmt::format("invalid value: {}, expected an RFC 3339 timestamp", describe(j))); };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The shortest form, "2024-01-02T03:04:05Z", has 20 characters. The size test comes before the
    // first fixed index, so the separators can be looked up directly. Only a capital T is
    // accepted.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
      return bad();
    }
    // The index just after the seconds, where a fraction, a Z or an offset begins.
    std::size_t at = 19;
    std::int32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
      std::size_t end = at + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      auto parsed = nanos_of(text.substr(at + 1, end - at - 1));
      if (!parsed) return bad();
      nanos = *parsed;
      at = end;
    }
    std::int64_t offset = 0;
    // The Z must be the last character. The other form is an offset such as +01:30, exactly six
    // characters up to the end.
    if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
      offset = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
      int oh = 0, om = 0;
      if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59) return bad();
      // East of UTC is positive and is subtracted below: 01:00:00+01:00 is 3600 seconds of local
      // time minus 3600, which is midnight UTC.
      offset = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    } else {
      return bad();
    }
    // A leap second, :60, is refused. The day is held only to 31 here; the length of the month is
    // checked next.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return bad();
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t check_year = 0;
    unsigned check_month = 0, check_day = 0;
    civil_from_days(days, check_year, check_month, check_day);
    // A day the month does not have runs over into the next one: 2023-02-30 comes back as March 2,
    // and 2 differs from 30. Comparing the day is enough, since such an overrun is at most three
    // days.
    if (check_day != static_cast<unsigned>(day)) return bad();
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Tested after the offset, which can push a date at the edge out of range:
    // 0001-01-01T00:00:00+01:00 lies an hour before the minimum.
    if (seconds < kMinTimestamp || seconds > kMaxTimestamp) return bad();
    const pb::Reflection* r = m.GetReflection();
    r->SetInt64(&m, m.GetDescriptor()->FindFieldByNumber(1), seconds);
    r->SetInt32(&m, m.GetDescriptor()->FindFieldByNumber(2), nanos);
    return {};
  }

  static Read<void> duration(const Json& j, pb::Message& m) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a duration"));
    std::string_view text = j.get_ref<const std::string&>();
    auto bad = [&] { return std::unexpected(fmt::format("invalid value: {}, expected a duration", describe(j))); };
    if (!text.ends_with('s')) return bad();
    text.remove_suffix(1);
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    // from_chars on a signed type would accept a minus, so the digits are checked by hand;
    // otherwise "--5s" would pass with its second sign.
    if (whole.empty() || !std::ranges::all_of(whole, [](char c) { return c >= '0' && c <= '9'; })) return bad();
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    // An overlong number fails in from_chars, a merely large one at the bound.
    if (error != std::errc() || end != whole.data() + whole.size() || seconds > kMaxDurationSeconds) return bad();
    std::int32_t nanos = 0;
    if (dot != std::string_view::npos) {
      auto parsed = nanos_of(text.substr(dot + 1));
      if (!parsed) return bad();
      nanos = *parsed;
    }
    const pb::Reflection* r = m.GetReflection();
    // The sign goes to both parts, as the type requires: "-1.5s" is seconds -1 and nanos
    // -500000000. "-0.5s" keeps its sign in the nanos alone.
    r->SetInt64(&m, m.GetDescriptor()->FindFieldByNumber(1), negative ? -seconds : seconds);
    r->SetInt32(&m, m.GetDescriptor()->FindFieldByNumber(2), negative ? -nanos : nanos);
    return {};
  }

  static Read<void> field_mask(const Json& j, pb::Message& m) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a field mask"));
    const std::string_view text = j.get_ref<const std::string&>();
    const pb::Reflection* r = m.GetReflection();
    const FD* paths = m.GetDescriptor()->FindFieldByNumber(1);
    std::size_t start = 0;
    // An empty text is a mask with no paths, not one with an empty path.
    while (!text.empty() && start <= text.size()) {
      const auto comma = text.find(',', start);
      const std::string_view path = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // The JSON form is camel case, and the writer never produces an underscore. snake_case()
      // would let one through unchanged, giving two spellings for one path.
      if (path.find('_') != std::string_view::npos) {
        return std::unexpected(fmt::format("invalid value: {}, expected a field mask", describe(j)));
      }
      r->AddString(&m, paths, snake_case(path));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  }

  Read<void> structure(const Json& j, pb::Message& m) {
    // field() would refuse this as well, but would call it a map; testing here lets the error name
    // the Struct.
    if (!j.is_object()) return std::unexpected(invalid_type(j, "struct Struct"));
    return field(j, m, m.GetDescriptor()->FindFieldByNumber(1));
  }

  // The only reader that chooses by the JSON's own type: each kind of value sets its own member of
  // the oneof.
  Read<void> value(const Json& j, pb::Message& m) {
    const pb::Descriptor* type = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    switch (j.type()) {
      // Setting the member is what records the null; 0 is the enum's only value. Left out, the
      // Value would have no kind at all.
      case Json::value_t::null: r->SetEnumValue(&m, type->FindFieldByName("null_value"), 0); return {};
      case Json::value_t::boolean: r->SetBool(&m, type->FindFieldByName("bool_value"), j.get<bool>()); return {};
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        // A Value holds its numbers as doubles, so an integer beyond 2^53 may be rounded here.
        r->SetDouble(&m, type->FindFieldByName("number_value"), j.get<double>());
        return {};
      case Json::value_t::string: r->SetString(&m, type->FindFieldByName("string_value"), j.get<std::string>()); return {};
      // MutableMessage() selects the member even for an empty array, so [] stays a list and does
      // not become an unset Value; the same goes for {}.
      case Json::value_t::array: return list(j, *r->MutableMessage(&m, type->FindFieldByName("list_value")));
      case Json::value_t::object: return structure(j, *r->MutableMessage(&m, type->FindFieldByName("struct_value")));
      // nlohmann also has binary and discarded values, which no JSON text parses to.
      default: break;
    }
    return std::unexpected(invalid_type(j, "a JSON value"));
  }

  Read<void> list(const Json& j, pb::Message& m) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    const FD* values = m.GetDescriptor()->FindFieldByNumber(1);
    for (const Json& item : j) {
      if (auto read = value(item, *m.GetReflection()->AddMessage(&m, values)); !read) return read;
    }
    return {};
  }

  const DescriptorPool::Impl& pool_;
};

// Gathers the type name of each "@type" string at any depth, the outer object's before those
// inside it. No schema is consulted, so an ordinary field with that key is gathered too, and
// repeated names stay.
void collect_any_names(const Json& j, std::vector<std::string>& out) {
  if (j.is_array()) {
    for (const Json& item : j) collect_any_names(item, out);
    return;
  }
  if (!j.is_object()) return;
  if (auto type = j.find("@type"); type != j.end() && type->is_string()) {
    const std::string_view name = type_name_of_url(type->get_ref<const std::string&>());
    // A URL without a slash has no type name and adds nothing.
    if (!name.empty()) out.emplace_back(name);
  }
  // nlohmann's default object walks its keys in ascending order.
  for (const auto& [key, item] : j.items()) collect_any_names(item, out);
}

// The same for a message already built, but by its types: only a true Any counts, and the set
// holds each name once. The payload's bytes are not decoded, so an Any inside another's payload is
// not seen.
void collect_any_names(const pb::Message& m, std::set<std::string>& out) {
  const pb::Descriptor* type = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (well_known(type) == WellKnown::Any) {
    // GetString gives a copy: the view below must not outlive it.
    const std::string url = r->GetString(m, type->FindFieldByNumber(1));
    const std::string_view name = type_name_of_url(url);
    if (!name.empty()) out.emplace(name);
  }
  std::vector<const FD*> set_fields;
  // Lists only fields that are set, so the walk ends even for types that contain themselves.
  r->ListFields(m, &set_fields);
  for (const FD* f : set_fields) {
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      collect_any_names(r->GetMessage(m, f), out);
      continue;
    }
    // A map's entries are messages too; their values are walked through them.
    for (int i = 0; i < r->FieldSize(m, f); ++i) collect_any_names(r->GetRepeatedMessage(m, f, i), out);
  }
}

}  // namespace

// Goes in two steps: the text is parsed into a tree, then the tree is read into a new message of
// `type`. Both kinds of failure come back as a deserializer error, and a partly filled message is
// freed.
std::expected<std::unique_ptr<pb::Message>, Error> read_json_message(const DescriptorPool::Impl& pool,
                                                                    const pb::Descriptor* type, std::string_view json,
                                                                    JsonInput input) {
  codec::TextReader text(json);
  Json tree;
  if (auto parsed = text.parse_json(tree); !parsed) return std::unexpected(Error::deserializer(parsed.error().message()));
  // Only for Whole must nothing follow the value; otherwise the rest of the text is left unread.
  if (input == JsonInput::Whole) {
    if (auto finished = text.finish(); !finished) return std::unexpected(Error::deserializer(finished.error().message()));
  }
  // The message is made by the pool's factory, so the pool must outlive the message returned.
  std::unique_ptr<pb::Message> message(pool.factory.GetPrototype(type)->New());
  Reader reader(pool);
  if (auto read = reader.message(tree, *message); !read) return std::unexpected(Error::deserializer(std::move(read.error())));
  return message;
}

std::expected<std::string, std::string> write_json_message(const DescriptorPool::Impl& pool, const pb::Message& message) {
  Writer writer(pool);
  auto written = writer.message(message);
  // One failure, such as an Any of unknown type, gives up the whole text; there is no partial
  // output.
  if (!written) return std::unexpected(std::move(written.error()));
  return pretty_json_text(*written);
}

// A text that does not parse is logged and gives an empty list, so a caller cannot tell it from
// one with no "@type". Text after the first value is not looked at.
std::vector<std::string> any_type_names(std::string_view json) {
  codec::TextReader text(json);
  Json tree;
  if (auto parsed = text.parse_json(tree); !parsed) {
    log("quib_grpc::any").error("Failed to parse gRPC message JSON: {}", parsed.error().message());
    return {};
  }
  std::vector<std::string> out;
  collect_any_names(tree, out);
  return out;
}

std::set<std::string> any_type_names(const pb::Message& message) {
  std::set<std::string> out;
  collect_any_names(message, out);
  return out;
}

}  // namespace quib::grpc
