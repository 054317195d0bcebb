// Field tables of the change unions' struct variants.
#include "quib/models/change.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The field table is static because the schema made from it is returned by reference.
const RecordSchema<UpdateSourceWindow>& record_schema(const UpdateSourceWindow*) {
  static const Field<UpdateSourceWindow> fields[] = {
      field<&UpdateSourceWindow::label>("label").required(),
  };
  return codec::variant_schema("UpdateSource::Window", fields);
}

const RecordSchema<ModelChangeUpsert>& record_schema(const ModelChangeUpsert*) {
  static const Field<ModelChangeUpsert> fields[] = {
      field<&ModelChangeUpsert::created>("created").required(),
  };
  return codec::variant_schema("ModelChangeEvent::Upsert", fields);
}

// The cast relies on UpdateSourceKind listing its values in the order of the variant's
// alternatives; reordering just one of them would give wrong kinds without a compile error.
UpdateSourceKind kind_of(const UpdateSource& source) {
  return static_cast<UpdateSourceKind>(source.index());
}

}  // namespace quib::models
