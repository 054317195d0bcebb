// Field tables of the change unions' struct variants.
#include "quib/models/change.hpp"

namespace quib::models {

using codec::field;
using codec::FieldDesc;
using codec::Schema;
using codec::SchemaKind;

const Schema& record_schema(const UpdateSourceWindow*) {
  static const FieldDesc fields[] = {field<&UpdateSourceWindow::label>("label").required()};
  static const Schema schema{"UpdateSource::Window", fields, SchemaKind::StructVariant};
  return schema;
}

const Schema& record_schema(const ModelChangeUpsert*) {
  static const FieldDesc fields[] = {field<&ModelChangeUpsert::created>("created").required()};
  static const Schema schema{"ModelChangeEvent::Upsert", fields, SchemaKind::StructVariant};
  return schema;
}

UpdateSourceKind kind_of(const UpdateSource& source) {
  return static_cast<UpdateSourceKind>(source.index());
}

}  // namespace quib::models
