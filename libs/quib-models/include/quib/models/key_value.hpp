// Small application state (seen notifications, launch counters) under a namespace and a key.
#pragma once

#include <string>
#include <string_view>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kKeyValueUpdateColumns[] = {"updated_at", "value"};
inline constexpr std::string_view kKeyValueInsertOnlyColumns[] = {"key", "namespace"};

// Reads start from the plain zero values: an absent `model` is empty, not "key_value".
// (namespace, key) names one value; a key value belongs to no workspace.
struct KeyValue {
  static constexpr RecordKind kind{"key_value", "kv", "key_values",
                                   kKeyValueUpdateColumns, kKeyValueInsertOnlyColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string key;
  std::string namespace_;  // JSON and column "namespace"
  // JSON text kept as a plain string: the typed getters decode it, the record never does.
  std::string value;
  bool operator==(const KeyValue&) const = default;
};
const codec::RecordSchema<KeyValue>& record_schema(const KeyValue*);

}  // namespace quib::models
