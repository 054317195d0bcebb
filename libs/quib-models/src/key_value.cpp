// Field table of the key value record.
#include "quib/models/key_value.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

const RecordSchema<KeyValue>& record_schema(const KeyValue*) {
  // Function-local statics, so the table is built on the first call and shared by later ones. The
  // parameter has no name and is never read: its type alone picks this overload among the
  // record_schema functions.
  static const Field<KeyValue> fields[] = {
      field<&KeyValue::model>("model"),
      field<&KeyValue::id>("id"),
      field<&KeyValue::created_at>("createdAt"),
      field<&KeyValue::updated_at>("updatedAt"),
      field<&KeyValue::key>("key"),
      field<&KeyValue::namespace_>("namespace"),
      field<&KeyValue::value>("value"),
  };
  static const RecordSchema schema{"KeyValue", fields};
  return schema;
}

}  // namespace quib::models
