// What a plugin directory's package.json says, as the plugin handle and the plugin commands keep
// it. Six keys are read; every other key of a package file is skipped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quib/codec/schema.hpp"
#include "quib/plugins/error.hpp"

namespace quib::plugins {

struct PluginMetadata {
  std::string version;
  std::string name;
  std::string display_name;  // `displayName`, else derived from `name`
  std::optional<std::string> description;
  std::optional<std::string> homepage_url;
  std::optional<std::string> repository_url;
  bool operator==(const PluginMetadata&) const = default;
};
const codec::RecordSchema<PluginMetadata>& record_schema(const PluginMetadata*);

// The display name a package name implies: the part after its last "/", less a leading
// "quib-plugin-", then less a leading "quib-" ("@acme/quib-plugin-faker" gives "faker").
std::string display_name_from_package_name(std::string_view name);

// Reads `dir`/package.json: IoErr when it cannot be read, JsonErr when it is not a package
// description (a JSON object or six-element array with a text `name` and `version`; a
// `repository` that is a text or an object with a text `url`). Nothing is cached.
[[nodiscard]] std::expected<PluginMetadata, Error> read_package_json(std::string_view dir);

}  // namespace quib::plugins
