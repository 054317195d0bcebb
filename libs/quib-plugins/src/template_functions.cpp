// Field tables of the template-function payloads.
#include "quib/plugins/events_template.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Binds each template-function payload struct to a static table that pairs its C++ members with
// their JSON keys. The overloads differ in the pointer type they take; the pointer is unnamed and
// never read, so it serves only to pick the table for a type. Each overload builds its table and
// schema on its first call, under the language's thread-safe static initialisation, and later
// calls return a reference to that same schema.
const RecordSchema<TemplateFunction>& record_schema(const TemplateFunction*) {
  using T = TemplateFunction;
  // The member is a compile-time argument and the key a plain string: a renamed member stops this
  // from compiling, while a misspelt key compiles and changes the JSON.
  static const Field<T> fields[] = {
      field<&T::name>("name"),
      field<&T::preview_type>("previewType"),
      field<&T::description>("description"),
      field<&T::aliases>("aliases"),
      field<&T::args>("args"),
      field<&T::preview_args>("previewArgs"),
  };
  // The record type is deduced from the table, so the schema cannot be built for another struct
  // than its rows.
  static const RecordSchema schema{"TemplateFunction", fields};
  return schema;
}

const RecordSchema<GetTemplateFunctionSummaryResponse>& record_schema(
    const GetTemplateFunctionSummaryResponse*) {
  using S = GetTemplateFunctionSummaryResponse;
  static const Field<S> fields[] = {
      field<&S::functions>("functions"),
      field<&S::plugin_ref_id>("pluginRefId"),
  };
  static const RecordSchema schema{"GetTemplateFunctionSummaryResponse", fields};
  return schema;
}

const RecordSchema<GetTemplateFunctionConfigRequest>& record_schema(
    const GetTemplateFunctionConfigRequest*) {
  using C = GetTemplateFunctionConfigRequest;
  // Static like the schema built from it, and constructed first, so the rows are there for as long
  // as the schema is.
  static const Field<C> fields[] = {
      field<&C::context_id>("contextId"),
      field<&C::name>("name"),
      field<&C::values>("values"),
  };
  static const RecordSchema schema{"GetTemplateFunctionConfigRequest", fields};
  return schema;
}

const RecordSchema<GetTemplateFunctionConfigResponse>& record_schema(
    const GetTemplateFunctionConfigResponse*) {
  using C = GetTemplateFunctionConfigResponse;
  static const Field<C> fields[] = {
      field<&C::function>("function"),
      field<&C::plugin_ref_id>("pluginRefId"),
  };
  static const RecordSchema schema{"GetTemplateFunctionConfigResponse", fields};
  return schema;
}

const RecordSchema<CallTemplateFunctionArgs>& record_schema(const CallTemplateFunctionArgs*) {
  static const Field<CallTemplateFunctionArgs> fields[] = {
      field<&CallTemplateFunctionArgs::purpose>("purpose"),
      field<&CallTemplateFunctionArgs::values>("values"),
  };
  static const RecordSchema schema{"CallTemplateFunctionArgs", fields};
  return schema;
}

const RecordSchema<CallTemplateFunctionRequest>& record_schema(const CallTemplateFunctionRequest*) {
  static const Field<CallTemplateFunctionRequest> fields[] = {
      field<&CallTemplateFunctionRequest::name>("name"),
      field<&CallTemplateFunctionRequest::args>("args"),
  };
  static const RecordSchema schema{"CallTemplateFunctionRequest", fields};
  return schema;
}

const RecordSchema<CallTemplateFunctionResponse>& record_schema(
    const CallTemplateFunctionResponse*) {
  static const Field<CallTemplateFunctionResponse> fields[] = {
      field<&CallTemplateFunctionResponse::value>("value"),
      field<&CallTemplateFunctionResponse::error>("error"),
  };
  static const RecordSchema schema{"CallTemplateFunctionResponse", fields};
  return schema;
}

}  // namespace quib::plugins
