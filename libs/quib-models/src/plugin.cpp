// Field tables of the plugin records and the reading rule of the plugin source column.
#include "quib/models/plugin.hpp"


namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

codec::Names enum_names(PluginSource) {
  // Static so that the array outlives the call, whatever the returned Names keeps of it. The
  // unnamed parameter only selects the overload.
  static constexpr std::string_view names[] = {"bundled", "filesystem", "registry"};
  return names;
}

// The source entry is the one that names its codec and a column type of its own, so the column's
// reading rule can be set apart from the codec's. The other entries use the defaults of field.
const RecordSchema<Plugin>& record_schema(const Plugin*) {
  static const Field<Plugin> fields[] = {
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
  static const RecordSchema schema{"Plugin", fields};
  return schema;
}

const RecordSchema<PluginKeyValue>& record_schema(const PluginKeyValue*) {
  // Unlike Plugin, this table has no id entry: a record carries the plugin's name and the key
  // instead, so code that expects an id column cannot serve it.
  static const Field<PluginKeyValue> fields[] = {
      field<&PluginKeyValue::model>("model"),
      field<&PluginKeyValue::created_at>("createdAt"),
      field<&PluginKeyValue::updated_at>("updatedAt"),
      field<&PluginKeyValue::plugin_name>("pluginName"),
      field<&PluginKeyValue::key>("key"),
      field<&PluginKeyValue::value>("value"),
  };
  static const RecordSchema schema{"PluginKeyValue", fields};
  return schema;
}

}  // namespace quib::models
