// Field tables of the plugin records and the reading rule of the plugin source column.
#include "quib/models/plugin.hpp"


namespace quib::models {

using codec::field;
using codec::FieldDesc;
using codec::Schema;

codec::Names enum_names(PluginSource) {
  static constexpr std::string_view names[] = {"bundled", "filesystem", "registry"};
  return names;
}

const Schema& record_schema(const Plugin*) {
  static const FieldDesc fields[] = {
      field<&Plugin::model>("model"),
      field<&Plugin::id>("id"),
      field<&Plugin::created_at>("createdAt"),
      field<&Plugin::updated_at>("updatedAt"),
      field<&Plugin::checked_at>("checkedAt"),
      field<&Plugin::directory>("directory"),
      field<&Plugin::enabled>("enabled"),
      field<&Plugin::url>("url"),
      field<&Plugin::source, codec::Codec<PluginSource>, PluginSourceColumn>("source"),
  };
  static const Schema schema{"Plugin", fields};
  return schema;
}

const Schema& record_schema(const PluginKeyValue*) {
  static const FieldDesc fields[] = {
      field<&PluginKeyValue::model>("model"),
      field<&PluginKeyValue::created_at>("createdAt"),
      field<&PluginKeyValue::updated_at>("updatedAt"),
      field<&PluginKeyValue::plugin_name>("pluginName"),
      field<&PluginKeyValue::key>("key"),
      field<&PluginKeyValue::value>("value"),
  };
  static const Schema schema{"PluginKeyValue", fields};
  return schema;
}

}  // namespace quib::models
