// The plugin registry's replies (search results, update lists, one plugin version) and the body
// of its update query.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"
#include "quib/codec/schema.hpp"

namespace quib::plugins {

// An aggregate with many neighbouring strings: a field inserted in the middle shifts positional
// initialisers without a compile error, so name the fields when building one.
struct PluginVersion {
  std::string id;
  std::string version;
  std::string url;
  std::optional<std::string> description;
  std::string name;
  std::string display_name;
  std::optional<std::string> homepage_url;
  std::optional<std::string> repository_url;
  // This is the form sha256_hex returns, so the two can be compared as plain strings; the same
  // digest in upper case would compare unequal.
  std::string checksum;  // lowercase hexadecimal SHA-256 of the plugin's archive
  std::optional<std::string> readme;
  bool yanked = false;
  bool operator==(const PluginVersion&) const = default;
};

// Serves in both directions: a list of these is the input of the update query and also the content
// of its reply.
struct PluginNameVersion {
  std::string name;
  std::string version;
  bool operator==(const PluginNameVersion&) const = default;
};

struct PluginSearchResponse {
  std::vector<PluginVersion> plugins;
  bool operator==(const PluginSearchResponse&) const = default;
};

// Holds names and versions without a url or checksum, which are found in PluginVersion. Equality
// depends on order: the same pairs listed in another order make an unequal reply.
struct PluginUpdatesResponse {
  std::vector<PluginNameVersion> plugins;
  bool operator==(const PluginUpdatesResponse&) const = default;
};

const codec::RecordSchema<PluginVersion>& record_schema(const PluginVersion*);
const codec::RecordSchema<PluginNameVersion>& record_schema(const PluginNameVersion*);
const codec::RecordSchema<PluginSearchResponse>& record_schema(const PluginSearchResponse*);
const codec::RecordSchema<PluginUpdatesResponse>& record_schema(const PluginUpdatesResponse*);

// A reply body: UTF-8 JSON text holding exactly one record.
[[nodiscard]] std::expected<PluginSearchResponse, codec::Error>
deserialize_plugin_search_response_from_json(std::string_view body);
[[nodiscard]] std::expected<PluginUpdatesResponse, codec::Error>
deserialize_plugin_updates_response_from_json(std::string_view body);
// The result owns its strings, so a parsed record stays valid after the buffer behind body is
// gone. Check the expected before using it, as the error branch holds no record.
[[nodiscard]] std::expected<PluginVersion, codec::Error> deserialize_plugin_version_from_json(
    std::string_view body);

// {"plugins":[{"name":..,"version":..},..]}, in the order given.
std::string serialize_plugin_updates_request_to_json(const std::vector<PluginNameVersion>& plugins);
// Gives a JSON value to embed or inspect, unlike the update query's serializer above, which gives
// finished text.
codec::Json serialize_plugin_search_response_to_value(const PluginSearchResponse& response);
codec::Json serialize_plugin_updates_response_to_value(const PluginUpdatesResponse& response);

}  // namespace quib::plugins
