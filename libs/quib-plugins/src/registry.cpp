// Field tables and readers of the plugin registry's replies.
#include "quib/plugins/events_registry.hpp"

#include "quib/codec/codec.hpp"
#include "quib/plugins/bytes.hpp"

namespace quib::plugins {

using codec::field;
using codec::Field;
using codec::RecordSchema;

namespace {


// The body arrives as bytes: text that is not UTF-8 is refused before it is read.
template <class T>
std::expected<T, codec::Error> read_body(std::string_view body) {
  // The refusal is a codec::Error like any parse failure, so parse_reply in registry_api.cpp wraps
  // both alike as an undecodable response body.
  if (!is_utf8(body)) return std::unexpected(codec::Error::custom("invalid unicode in body"));
  return codec::from_json_text<T>(body);
}

}  // namespace

// The pointer argument is unnamed and never read: its type alone picks the overload, so a null
// pointer serves.
const RecordSchema<PluginVersion>& record_schema(const PluginVersion*) {
  using V = PluginVersion;
  // The strings are the JSON keys and part of the registry's format. They differ from the members
  // in displayName, homepageUrl and repositoryUrl, so renaming a member must leave its key alone.
  static const Field<V> fields[] = {
      field<&V::id>("id").required(),
      field<&V::version>("version").required(),
      field<&V::url>("url").required(),
      field<&V::description>("description").optional(),
      field<&V::name>("name").required(),
      field<&V::display_name>("displayName").required(),
      field<&V::homepage_url>("homepageUrl").optional(),
      field<&V::repository_url>("repositoryUrl").optional(),
      field<&V::checksum>("checksum").required(),
      field<&V::readme>("readme").optional(),
      field<&V::yanked>("yanked").required(),
  };
  // Static because the function returns a reference to it; it is built once, on the first call,
  // after the fields it is made from.
  static const RecordSchema schema{"PluginVersion", fields};
  return schema;
}

const RecordSchema<PluginNameVersion>& record_schema(const PluginNameVersion*) {
  static const Field<PluginNameVersion> fields[] = {
      field<&PluginNameVersion::name>("name").required(),
      field<&PluginNameVersion::version>("version").required(),
  };
  static const RecordSchema schema{"PluginNameVersion", fields};
  return schema;
}

const RecordSchema<PluginSearchResponse>& record_schema(const PluginSearchResponse*) {
  static const Field<PluginSearchResponse> fields[] = {
      field<&PluginSearchResponse::plugins>("plugins").required()};
  static const RecordSchema schema{"PluginSearchResponse", fields};
  return schema;
}

// This one shape travels both ways: it is the reply of the update check and, filled with the
// installed plugins, also its request body.
const RecordSchema<PluginUpdatesResponse>& record_schema(const PluginUpdatesResponse*) {
  static const Field<PluginUpdatesResponse> fields[] = {
      field<&PluginUpdatesResponse::plugins>("plugins").required()};
  static const RecordSchema schema{"PluginUpdatesResponse", fields};
  return schema;
}

// A plain function with external linkage, so that registry_api.cpp can pass its address to
// parse_reply; the template behind it is local to this file.
std::expected<PluginSearchResponse, codec::Error> deserialize_plugin_search_response_from_json(
    std::string_view body) {
  return read_body<PluginSearchResponse>(body);
}
std::expected<PluginUpdatesResponse, codec::Error> deserialize_plugin_updates_response_from_json(
    std::string_view body) {
  return read_body<PluginUpdatesResponse>(body);
}
std::expected<PluginVersion, codec::Error> deserialize_plugin_version_from_json(
    std::string_view body) {
  return read_body<PluginVersion>(body);
}

std::string serialize_plugin_updates_request_to_json(const std::vector<PluginNameVersion>& plugins) {
  // One plugin a at 1.0.0 gives {"plugins":[{"name":"a","version":"1.0.0"}]}. An empty vector
  // still gives an object, with an empty list under plugins.
  return codec::to_json_text(PluginUpdatesResponse{plugins});
}
codec::Json serialize_plugin_search_response_to_value(const PluginSearchResponse& response) {
  return codec::to_json_value(response);
}
codec::Json serialize_plugin_updates_response_to_value(const PluginUpdatesResponse& response) {
  return codec::to_json_value(response);
}

}  // namespace quib::plugins
