// Field tables of the import source records.
#include "quib/models/import_source.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

const RecordSchema<ImportSource>& record_schema(const ImportSource*) {
  // last_imported_at stands apart from updated_at, so the time of an import and the time of a
  // change to the row can differ.
  static const Field<ImportSource> fields[] = {
      field<&ImportSource::model>("model"),
      field<&ImportSource::id>("id"),
      field<&ImportSource::created_at>("createdAt"),
      field<&ImportSource::updated_at>("updatedAt"),
      field<&ImportSource::workspace_id>("workspaceId"),
      field<&ImportSource::importer>("importer"),
      field<&ImportSource::origin>("origin"),
      field<&ImportSource::origin_label>("originLabel"),
      field<&ImportSource::last_imported_at>("lastImportedAt"),
  };
  static const RecordSchema schema{"ImportSource", fields};
  return schema;
}

// Links one item of an import to the model made from it. The row belongs to its source through
// import_source_id and has no workspace key of its own.
const RecordSchema<ImportSourceResource>& record_schema(const ImportSourceResource*) {
  // There is no `id` entry, unlike in the other record tables here, so code that expects one on
  // every record cannot treat this type alike. The target needs model_type and model_id together,
  // as the id alone does not name the kind of model.
  static const Field<ImportSourceResource> fields[] = {
      field<&ImportSourceResource::model>("model"),
      field<&ImportSourceResource::created_at>("createdAt"),
      field<&ImportSourceResource::updated_at>("updatedAt"),
      field<&ImportSourceResource::import_source_id>("importSourceId"),
      field<&ImportSourceResource::source_key>("sourceKey"),
      field<&ImportSourceResource::model_type>("modelType"),
      field<&ImportSourceResource::model_id>("modelId"),
      field<&ImportSourceResource::content_hash>("contentHash"),
  };
  static const RecordSchema schema{"ImportSourceResource", fields};
  return schema;
}

}  // namespace quib::models
