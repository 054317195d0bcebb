// The record the fuzz targets read: one member of each kind the codec handles, so a single input
// can reach every reader. Written in full by the writers, so round trips cover every member.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/codec/unions.hpp"

namespace quib::fuzz {

using namespace quib::codec;

struct Item {
  std::string name;
  std::int32_t n = 0;
  bool operator==(const Item&) const = default;
};
inline const RecordSchema<Item>& record_schema(const Item*) {
  static const Field<Item> fields[] = {
      field<&Item::name>("name").required(),
      field<&Item::n>("n"),
  };
  static const RecordSchema schema{"Item", fields};
  return schema;
}

enum class Mode { Off, On, Auto };
inline Names enum_names(Mode) {
  static constexpr std::string_view names[] = {"off", "on", "auto"};
  return names;
}

// Internally tagged: a unit variant, a struct variant and one wrapping a record.
struct KindPlain {
  static constexpr std::string_view tag_name = "plain";
  bool operator==(const KindPlain&) const = default;
};
struct KindNamed {
  static constexpr std::string_view tag_name = "named";
  std::string label;
  std::optional<bool> flag;
  bool operator==(const KindNamed&) const = default;
};
inline const RecordSchema<KindNamed>& record_schema(const KindNamed*) {
  static const Field<KindNamed> fields[] = {
      field<&KindNamed::label>("label").required(),
      field<&KindNamed::flag>("flag").optional(),
  };
  static const RecordSchema schema{"Kind::Named", fields, SchemaKind::StructVariant};
  return schema;
}
struct KindItem {
  static constexpr std::string_view tag_name = "item";
  Item value;
  bool operator==(const KindItem&) const = default;
};
using Kind = std::variant<KindPlain, KindNamed, KindItem>;

// Externally tagged: newtype variants and a unit variant.
struct TargetHost {
  static constexpr std::string_view tag_name = "Host";
  std::string value;
  bool operator==(const TargetHost&) const = default;
};
struct TargetNone {
  static constexpr std::string_view tag_name = "None";
  bool operator==(const TargetNone&) const = default;
};
struct TargetPort {
  static constexpr std::string_view tag_name = "Port";
  std::uint16_t value = 0;
  bool operator==(const TargetPort&) const = default;
};
using Target = std::variant<TargetHost, TargetNone, TargetPort>;

}  // namespace quib::fuzz

template <>
struct quib::codec::TaggedUnion<quib::fuzz::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::ExternalUnion<quib::fuzz::Target> {
  static constexpr std::string_view name = "Target";
};

namespace quib::fuzz {

struct Sample {
  std::string name;
  std::optional<std::string> label;
  std::int32_t count = 7;
  double ratio = 0;
  bool enabled = true;
  DateTime at;
  std::vector<Item> items;
  std::map<std::string, Json> extra;
  Mode mode = Mode::Auto;
  Kind kind;
  Target target = TargetNone{};
  bool operator==(const Sample&) const = default;
};
inline const RecordSchema<Sample>& record_schema(const Sample*) {
  static const Field<Sample> fields[] = {
      field<&Sample::name>("name"),
      field<&Sample::label>("label").optional(),
      field<&Sample::count>("count"),
      field<&Sample::ratio>("ratio"),
      field<&Sample::enabled>("enabled"),
      field<&Sample::at>("at"),
      field<&Sample::items>("items"),
      field<&Sample::extra>("extra"),
      field<&Sample::mode>("mode"),
      field<&Sample::kind>("kind"),
      field<&Sample::target>("target"),
  };
  static const RecordSchema schema{"Sample", fields};
  return schema;
}

// Invariant failures abort so that libFuzzer keeps the input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

// Whatever a writer produced must read back as the same record.
inline void check_round_trips(const Sample& record) {
  auto back = from_json_text<Sample>(to_json_text(record));
  require(back && *back == record);
  auto via_value = from_json_text<Sample>(to_json_text(to_json_value(record)));
  require(via_value && *via_value == record);
}

}  // namespace quib::fuzz
