// Field table of the key value record.
#include "quib/models/key_value.hpp"

namespace quib::models {

using codec::field;
using codec::FieldDesc;
using codec::Schema;

const Schema& record_schema(const KeyValue*) {
  static const FieldDesc fields[] = {
      field<&KeyValue::model>("model"),
      field<&KeyValue::id>("id"),
      field<&KeyValue::created_at>("createdAt"),
      field<&KeyValue::updated_at>("updatedAt"),
      field<&KeyValue::key>("key"),
      field<&KeyValue::namespace_>("namespace"),
      field<&KeyValue::value>("value"),
  };
  static const Schema schema{"KeyValue", fields};
  return schema;
}

}  // namespace quib::models
