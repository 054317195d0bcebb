// Field tables of the form inputs and the codec of the `FormInput` union.
#include "quib/plugins/events_forms.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Written out rather than defaulted: a defaulted comparison of these mutually recursive types
// crashes clang 16.
bool FormInput::operator==(const FormInput& other) const {
  // The cast selects the variant's own comparison; comparing `*this` directly would call this
  // function again without end.
  return static_cast<const FormInputVariant&>(*this) == other;
}
// Comparing `inputs` comes back to `FormInput::operator==` for nested inputs, so the cost grows
// with the depth of the form. A member added to the struct must be added here too, or two values
// that differ only in it compare equal.
bool FormInputAccordion::operator==(const FormInputAccordion& o) const {
  return label == o.label && inputs == o.inputs && hidden == o.hidden;
}
bool FormInputHStack::operator==(const FormInputHStack& o) const {
  return inputs == o.inputs && hidden == o.hidden;
}
bool FormInputBanner::operator==(const FormInputBanner& o) const {
  return inputs == o.inputs && hidden == o.hidden && color == o.color;
}

// The pointer is never read: its type alone picks the overload, so a null one will do. The tables
// below follow the same pattern.
const RecordSchema<FormInputBase>& record_schema(const FormInputBase*) {
  using B = FormInputBase;
  // Static, so the table is built once, on the first call, and outlives the schema reference
  // handed out. Row order counts as well: `field_from_str` answers with a key's position, so
  // `hideLabel` is 4 here and an unknown key gives 8, the number of rows.
  static const Field<B> fields[] = {
      field<&B::name>("name"),
      field<&B::hidden>("hidden"),
      field<&B::optional>("optional"),
      field<&B::label>("label"),
      field<&B::hide_label>("hideLabel"),
      field<&B::default_value>("defaultValue"),
      field<&B::disabled>("disabled"),
      field<&B::description>("description"),
  };
  static const RecordSchema schema{"FormInputBase", fields};
  return schema;
}

const RecordSchema<GenericCompletionOption>& record_schema(const GenericCompletionOption*) {
  using O = GenericCompletionOption;
  // `type` is the key in the JSON, while `debug_as` gives the debug form the name `type_`;
  // changing one leaves the other as it is.
  static const Field<O> fields[] = {
      field<&O::label>("label"),
      field<&O::detail>("detail"),
      field<&O::info>("info"),
      field<&O::type>("type").debug_as("type_"),
      field<&O::boost>("boost"),
  };
  static const RecordSchema schema{"GenericCompletionOption", fields};
  return schema;
}

const RecordSchema<FileFilter>& record_schema(const FileFilter*) {
  static const Field<FileFilter> fields[] = {
      field<&FileFilter::name>("name"),
      field<&FileFilter::extensions>("extensions"),
  };
  static const RecordSchema schema{"FileFilter", fields};
  return schema;
}

const RecordSchema<FormInputSelectOption>& record_schema(const FormInputSelectOption*) {
  static const Field<FormInputSelectOption> fields[] = {
      field<&FormInputSelectOption::label>("label"),
      field<&FormInputSelectOption::value>("value"),
  };
  static const RecordSchema schema{"FormInputSelectOption", fields};
  return schema;
}

// Only the keys particular to a text input are listed; `name`, `label`, `defaultValue` and the
// other common ones are in the `FormInputBase` table, and a change to those belongs there.
const RecordSchema<FormInputText>& record_schema(const FormInputText*) {
  using T = FormInputText;
  static const Field<T> fields[] = {
      field<&T::placeholder>("placeholder"),
      field<&T::password>("password"),
      field<&T::multi_line>("multiLine"),
      field<&T::completion_options>("completionOptions"),
  };
  static const RecordSchema schema{"FormInputText", fields};
  return schema;
}

const RecordSchema<FormInputEditor>& record_schema(const FormInputEditor*) {
  using E = FormInputEditor;
  // `completionOptions` has its own row here and in the `FormInputText` table, so renaming the key
  // means changing both.
  static const Field<E> fields[] = {
      field<&E::placeholder>("placeholder"),
      field<&E::hide_gutter>("hideGutter"),
      field<&E::language>("language"),
      field<&E::read_only>("readOnly"),
      field<&E::rows>("rows"),
      field<&E::completion_options>("completionOptions"),
  };
  static const RecordSchema schema{"FormInputEditor", fields};
  return schema;
}

const RecordSchema<FormInputSelect>& record_schema(const FormInputSelect*) {
  static const Field<FormInputSelect> fields[] = {field<&FormInputSelect::options>("options")};
  static const RecordSchema schema{"FormInputSelect", fields};
  return schema;
}

const RecordSchema<FormInputCheckbox>& record_schema(const FormInputCheckbox*) {
  // With no keys beyond the common ones there is no field array, and so nothing to deduce the
  // record type from: it has to be spelled out, unlike in the schemas built from `fields`.
  static const RecordSchema<FormInputCheckbox> schema{"FormInputCheckbox"};
  return schema;
}

const RecordSchema<FormInputFile>& record_schema(const FormInputFile*) {
  using F = FormInputFile;
  static const Field<F> fields[] = {
      field<&F::title>("title"),
      field<&F::multiple>("multiple"),
      field<&F::directory>("directory"),
      field<&F::default_path>("defaultPath"),
      field<&F::filters>("filters"),
  };
  static const RecordSchema schema{"FormInputFile", fields};
  return schema;
}

const RecordSchema<FormInputHttpRequest>& record_schema(const FormInputHttpRequest*) {
  static const RecordSchema<FormInputHttpRequest> schema{"FormInputHttpRequest"};
  return schema;
}

const RecordSchema<FormInputKeyValue>& record_schema(const FormInputKeyValue*) {
  static const RecordSchema<FormInputKeyValue> schema{"FormInputKeyValue"};
  return schema;
}

const RecordSchema<FormInputAccordion>& record_schema(const FormInputAccordion*) {
  using A = FormInputAccordion;
  // `hidden` needs a row here because the accordion has a member of its own for it. The key is
  // spelled as in the `FormInputBase` table, so hiding looks the same in the JSON for containers
  // and for plain inputs.
  static const Field<A> fields[] = {
      field<&A::label>("label"),
      field<&A::inputs>("inputs"),
      field<&A::hidden>("hidden"),
  };
  static const RecordSchema schema{"FormInputAccordion", fields};
  return schema;
}

const RecordSchema<FormInputHStack>& record_schema(const FormInputHStack*) {
  static const Field<FormInputHStack> fields[] = {
      field<&FormInputHStack::inputs>("inputs"),
      field<&FormInputHStack::hidden>("hidden"),
  };
  static const RecordSchema schema{"FormInputHStack", fields};
  return schema;
}

// The rows name the same three members that `FormInputBanner::operator==` compares; a new member
// has to be added in both places.
const RecordSchema<FormInputBanner>& record_schema(const FormInputBanner*) {
  static const Field<FormInputBanner> fields[] = {
      field<&FormInputBanner::inputs>("inputs"),
      field<&FormInputBanner::hidden>("hidden"),
      field<&FormInputBanner::color>("color"),
  };
  static const RecordSchema schema{"FormInputBanner", fields};
  return schema;
}

const RecordSchema<FormInputMarkdown>& record_schema(const FormInputMarkdown*) {
  static const Field<FormInputMarkdown> fields[] = {
      field<&FormInputMarkdown::content>("content"),
      field<&FormInputMarkdown::hidden>("hidden"),
  };
  static const RecordSchema schema{"FormInputMarkdown", fields};
  return schema;
}

}  // namespace quib::plugins

namespace quib::codec {

using Input = quib::plugins::FormInput;
using Union = Codec<quib::plugins::FormInputVariant>;

// `FormInput` is a class of its own derived from the variant, and a codec specialized for the
// variant does not match a derived class, so these functions pass the work on. `out` binds as its
// variant base and is filled in place, and the status comes back unchanged.
Status Codec<Input>::read_text(TextReader& r, Input& out) { return Union::read_text(r, out); }
// The value is handed on as an rvalue, so the caller should not count on its contents afterwards,
// even when the read fails.
Status Codec<Input>::read_value(Json&& v, Input& out) { return Union::read_value(std::move(v), out); }
Status Codec<Input>::read_content(Content&& c, Input& out) {
  return Union::read_content(std::move(c), out);
}
void Codec<Input>::write_text(std::string& out, const Input& v) { Union::write_text(out, v); }
Json Codec<Input>::write_value(const Input& v) { return Union::write_value(v); }
// Nothing is written around the union's debug form, so the extra class does not show up in the
// text.
void Codec<Input>::write_debug(std::string& out, const Input& v) { Union::write_debug(out, v); }

}  // namespace quib::codec
