// Small records declared with the codec, as the model records will be, to exercise the mechanism.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/codec/unions.hpp"

namespace quib::codec::test_support {

// A name-value row: every member has a default, `enabled` defaults to true.
struct NameValue {
  bool enabled = true;
  std::string name;
  std::string value;
  std::optional<std::string> id;
  bool operator==(const NameValue&) const = default;
};
const RecordSchema<NameValue>& record_schema(const NameValue*);

struct InheritedIntSetting {
  bool enabled = false;
  std::int32_t value = 0;
  bool operator==(const InheritedIntSetting&) const = default;
};
const RecordSchema<InheritedIntSetting>& record_schema(const InheritedIntSetting*);

enum class HttpVersion { Auto, Http1, Http2 };
Names enum_names(HttpVersion);
enum class Level { Info, Warning };
Names enum_names(Level);
enum class Reason { MovedIntoIgnoredFolder };
Names enum_names(Reason);

// A record whose own default differs from its members' defaults: an absent member takes the
// record's default, a present but incomplete one its own type's defaults.
struct Request {
  std::string name;
  std::int32_t count = 0;
  double ratio = 0;
  float scale = 0;
  DateTime created_at;
  std::vector<NameValue> headers;
  InheritedIntSetting message_size{false, 67108864};
  HttpVersion version = HttpVersion::Auto;
  std::map<std::string, Json> authentication;
  std::optional<std::string> folder_id;
  std::string password;
  bool operator==(const Request&) const = default;
};
const RecordSchema<Request>& record_schema(const Request*);

// Required members, and an optional one without a default.
struct Origin {
  std::string origin;
  std::optional<std::string> label;
  Level level = Level::Info;
  bool operator==(const Origin&) const = default;
};
const RecordSchema<Origin>& record_schema(const Origin*);

struct Single {
  std::string key;
  bool operator==(const Single&) const = default;
};
const RecordSchema<Single>& record_schema(const Single*);

struct Empty {
  bool operator==(const Empty&) const = default;
};
const RecordSchema<Empty>& record_schema(const Empty*);

// An internally tagged union with unit variants and one struct variant.
struct SourceBackground {
  static constexpr std::string_view tag_name = "background";
  bool operator==(const SourceBackground&) const = default;
};
struct SourceSync {
  static constexpr std::string_view tag_name = "sync";
  bool operator==(const SourceSync&) const = default;
};
struct SourceWindow {
  static constexpr std::string_view tag_name = "window";
  std::string label;
  bool operator==(const SourceWindow&) const = default;
};
const RecordSchema<SourceWindow>& record_schema(const SourceWindow*);
// A variant that wraps a whole record.
struct SourceOrigin {
  static constexpr std::string_view tag_name = "origin";
  Origin value;
  bool operator==(const SourceOrigin&) const = default;
};
using Source = std::variant<SourceBackground, SourceSync, SourceWindow, SourceOrigin>;

// An externally tagged union with newtype variants.
struct DomainHostOnly {
  static constexpr std::string_view tag_name = "HostOnly";
  std::string value;
  bool operator==(const DomainHostOnly&) const = default;
};
struct DomainNotPresent {
  static constexpr std::string_view tag_name = "NotPresent";
  bool operator==(const DomainNotPresent&) const = default;
};
using Domain = std::variant<DomainHostOnly, DomainNotPresent>;

// An untagged union of two record forms.
using OriginOrSingle = std::variant<Origin, Single>;

struct Event {
  Source source;
  std::optional<Domain> domain;
  bool operator==(const Event&) const = default;
};
const RecordSchema<Event>& record_schema(const Event*);

}  // namespace quib::codec::test_support

template <>
struct quib::codec::TaggedUnion<quib::codec::test_support::Source> {
  static constexpr std::string_view name = "Source";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::ExternalUnion<quib::codec::test_support::Domain> {
  static constexpr std::string_view name = "Domain";
};
template <>
struct quib::codec::UntaggedUnion<quib::codec::test_support::OriginOrSingle> {
  static constexpr std::string_view name = "OriginOrSingle";
};
