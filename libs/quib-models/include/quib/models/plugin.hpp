// Plugins known to the system, and the key-value store that plugins keep through the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

// Where a plugin came from. `Filesystem`, the second name, is the default.
enum class PluginSource : std::uint8_t { Bundled, Filesystem, Registry };
codec::Names enum_names(PluginSource);

inline constexpr std::string_view kPluginUpdateColumns[] = {
    "updated_at", "checked_at", "directory", "url", "enabled", "source"};

// Reads start from the plain zero values (an absent `model` is empty), except `source`.
struct Plugin {
  static constexpr RecordKind kind{"plugin", "pg", "plugins", kPluginUpdateColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::optional<DateTime> checked_at;  // none until the plugin was first checked
  std::string directory;               // unique among plugins
  bool enabled = false;
  std::optional<std::string> url;  // set for registry installs only
  PluginSource source = PluginSource::Filesystem;
  bool operator==(const Plugin&) const = default;
};
const codec::RecordSchema<Plugin>& record_schema(const Plugin*);

// One value a plugin stored under its own name; keyed by (plugin_name, key), so it has no id.
// Its field table serves the row mapping of `plugin_key_values`; no JSON form of it is promised.
struct PluginKeyValue {
  std::string model;
  DateTime created_at;
  DateTime updated_at;
  std::string plugin_name;
  std::string key;
  std::string value;
  bool operator==(const PluginKeyValue&) const = default;
};
const codec::RecordSchema<PluginKeyValue>& record_schema(const PluginKeyValue*);

// ---- the `source` column of `plugins` -----------------------------------------------------------
// The bare name; any other text, the upper-case forms included, reads as Filesystem rather than
// failing the row.
using PluginSourceColumn = codec::NameOrFallbackColumn<PluginSource, PluginSource::Filesystem>;

}  // namespace quib::models
