// Form inputs: the fields and layout elements of the forms plugins ask the user to fill in
// (template function arguments, authentication settings, prompt forms). The seven value inputs
// carry `FormInputBase`, whose keys stand in the input's own object; the four layout elements
// (accordion, h_stack, banner, markdown) nest further inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/codec/flatten.hpp"
#include "quib/plugins/events_common.hpp"

namespace quib::plugins {

// Declared early because the layout elements hold vectors of it, while its own definition needs
// those elements complete. `std::vector` allows an incomplete element type as long as it is
// complete before the vector's members are used.
struct FormInput;

// Only the name is a plain member. Each optional flag has three states, and unset is not equal to
// false, so two inputs that look alike on screen may still compare unequal.
struct FormInputBase {
  std::string name;
  std::optional<bool> hidden;
  std::optional<bool> optional;
  std::optional<std::string> label;
  std::optional<bool> hide_label;
  // Text for all seven value inputs, whatever they edit; a checkbox default is a string here too,
  // not a bool.
  std::optional<std::string> default_value;
  std::optional<bool> disabled;
  std::optional<std::string> description;
  bool operator==(const FormInputBase&) const = default;
};

// Its "type" key is an ordinary member, not a union tag.
struct GenericCompletionOption {
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> info;
  // Optional, so an option may leave its kind open; when set, it is one of the two
  // `CompletionOptionType` values.
  std::optional<CompletionOptionType> type;
  std::optional<std::int32_t> boost;
  bool operator==(const GenericCompletionOption&) const = default;
};

// `extensions` is always present but may be empty; the type does not require an entry.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

// Label and value are separate and both plain strings, so an option whose two texts are the same
// still sets both.
struct FormInputSelectOption {
  std::string label;
  std::string value;
  bool operator==(const FormInputSelectOption&) const = default;
};

struct FormInputText {
  // The member has to be called `base` in all seven value inputs: the macro at the end of this
  // header takes `&Record::base`.
  FormInputBase base;
  std::optional<std::string> placeholder;
  std::optional<bool> password;
  std::optional<bool> multi_line;
  std::optional<std::vector<GenericCompletionOption>> completion_options;
  bool operator==(const FormInputText&) const = default;
};

struct FormInputEditor {
  FormInputBase base;
  std::optional<std::string> placeholder;
  std::optional<bool> hide_gutter;
  // A closed enumeration, unlike `Icon`, so a language outside the list has no value to be kept
  // in.
  std::optional<EditorLanguage> language;
  std::optional<bool> read_only;
  std::optional<std::int32_t> rows;
  std::optional<std::vector<GenericCompletionOption>> completion_options;
  bool operator==(const FormInputEditor&) const = default;
};

struct FormInputSelect {
  FormInputBase base;
  // Not optional, unlike most lists in these inputs: a select without choices holds an empty
  // vector.
  std::vector<FormInputSelectOption> options;
  bool operator==(const FormInputSelect&) const = default;
};

// Adds nothing to the base, yet stays a separate struct, as do the HTTP request and key-value
// inputs, so that schema and flattening can be chosen by type.
struct FormInputCheckbox {
  FormInputBase base;
  bool operator==(const FormInputCheckbox&) const = default;
};

struct FormInputFile {
  FormInputBase base;
  std::string title;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> default_path;
  // Absent and empty are different values: no filters given, or a list with none in it.
  std::optional<std::vector<FileFilter>> filters;
  bool operator==(const FormInputFile&) const = default;
};

struct FormInputHttpRequest {
  FormInputBase base;
  bool operator==(const FormInputHttpRequest&) const = default;
};

struct FormInputKeyValue {
  FormInputBase base;
  bool operator==(const FormInputKeyValue&) const = default;
};

// Has no `FormInputBase`, so it has no name and stands for no value of its own; the names are on
// the inputs nested in it.
struct FormInputAccordion {
  std::string label;
  std::optional<std::vector<FormInput>> inputs;
  std::optional<bool> hidden;
  // Declared only, not defaulted in place like most others: comparing the lists needs `FormInput`
  // complete, and at this point it is not. The same holds for the h_stack and the banner.
  bool operator==(const FormInputAccordion&) const;
};

struct FormInputHStack {
  std::optional<std::vector<FormInput>> inputs;
  std::optional<bool> hidden;
  bool operator==(const FormInputHStack&) const;
};

struct FormInputBanner {
  std::optional<std::vector<FormInput>> inputs;
  std::optional<bool> hidden;
  // Takes only the `Color` values; unset leaves the choice open.
  std::optional<Color> color;
  bool operator==(const FormInputBanner&) const;
};

// Holds text and no nested inputs, so its comparison can be defaulted right here.
struct FormInputMarkdown {
  std::string content;
  std::optional<bool> hidden;
  bool operator==(const FormInputMarkdown&) const = default;
};

using FormInputVariant =
    std::variant<Tagged<"text", FormInputText>, Tagged<"editor", FormInputEditor>,
                 Tagged<"select", FormInputSelect>, Tagged<"checkbox", FormInputCheckbox>,
                 Tagged<"file", FormInputFile>, Tagged<"http_request", FormInputHttpRequest>,
                 Tagged<"accordion", FormInputAccordion>, Tagged<"h_stack", FormInputHStack>,
                 Tagged<"banner", FormInputBanner>, Tagged<"markdown", FormInputMarkdown>,
                 Tagged<"key_value", FormInputKeyValue>>;

// One input, tagged by "type". A type of its own so that the layout elements can hold lists of
// it; used like the variant.
struct FormInput : FormInputVariant {
  using FormInputVariant::FormInputVariant;
  using FormInputVariant::operator=;
  // Closes the recursion: comparing two accordions compares their lists, which comes back here for
  // nested inputs. It ends because the vectors own their elements, so an input cannot contain
  // itself.
  bool operator==(const FormInput& other) const;
};

// There is no overload for `FormInput` itself, since it is a union and not a record; it goes
// through the `Codec` specialization below.
const codec::RecordSchema<FormInputBase>& record_schema(const FormInputBase*);
const codec::RecordSchema<GenericCompletionOption>& record_schema(const GenericCompletionOption*);
const codec::RecordSchema<FileFilter>& record_schema(const FileFilter*);
const codec::RecordSchema<FormInputSelectOption>& record_schema(const FormInputSelectOption*);
const codec::RecordSchema<FormInputText>& record_schema(const FormInputText*);
const codec::RecordSchema<FormInputEditor>& record_schema(const FormInputEditor*);
const codec::RecordSchema<FormInputSelect>& record_schema(const FormInputSelect*);
const codec::RecordSchema<FormInputCheckbox>& record_schema(const FormInputCheckbox*);
const codec::RecordSchema<FormInputFile>& record_schema(const FormInputFile*);
const codec::RecordSchema<FormInputHttpRequest>& record_schema(const FormInputHttpRequest*);
const codec::RecordSchema<FormInputKeyValue>& record_schema(const FormInputKeyValue*);
const codec::RecordSchema<FormInputAccordion>& record_schema(const FormInputAccordion*);
const codec::RecordSchema<FormInputHStack>& record_schema(const FormInputHStack*);
const codec::RecordSchema<FormInputBanner>& record_schema(const FormInputBanner*);
const codec::RecordSchema<FormInputMarkdown>& record_schema(const FormInputMarkdown*);

}  // namespace quib::plugins

// Points the codec at the member whose keys are merged into the record. A text input named "x"
// with placeholder "y" thus has name and placeholder side by side, with no "base" object between
// them. Must be used outside `quib::plugins`, because it specializes a template of `quib::codec`.
#define QUIB_PLUGINS_FLATTENED(Record)                                      \
  template <>                                                               \
  struct quib::codec::FlattenedBase<quib::plugins::Record> {                \
    static constexpr auto member = &quib::plugins::Record::base;            \
  };
// One line for each struct with a `base`; the four layout elements have none and do not belong
// here. A new value input needs a line, placed before anything uses its `FlattenedBase`.
QUIB_PLUGINS_FLATTENED(FormInputText)
QUIB_PLUGINS_FLATTENED(FormInputEditor)
QUIB_PLUGINS_FLATTENED(FormInputSelect)
QUIB_PLUGINS_FLATTENED(FormInputCheckbox)
QUIB_PLUGINS_FLATTENED(FormInputFile)
QUIB_PLUGINS_FLATTENED(FormInputHttpRequest)
QUIB_PLUGINS_FLATTENED(FormInputKeyValue)
#undef QUIB_PLUGINS_FLATTENED

template <>
struct quib::codec::TaggedUnion<quib::plugins::FormInputVariant> {
  // The specialization is for the variant, but the name given is that of the derived type, which
  // is the one callers use.
  static constexpr std::string_view name = "FormInput";
  // The value under this key is the `tag_name` of the alternative, such as "h_stack", so changing
  // a `Tagged` literal changes the protocol.
  static constexpr std::string_view tag = "type";
};

// Read, written and shown as the tagged union it derives from.
template <>
struct quib::codec::Codec<quib::plugins::FormInput> {
  using Input = quib::plugins::FormInput;
  // An explicit specialization takes nothing over from the primary template, so an operation left
  // out here would not exist for `FormInput`. Check the returned status before using `out`.
  [[nodiscard]] static Status read_text(TextReader& r, Input& out);
  // Binds to an rvalue, so the caller must move its JSON in and should treat it as used up
  // afterwards.
  [[nodiscard]] static Status read_value(codec::Json&& v, Input& out);
  [[nodiscard]] static Status read_content(Content&& c, Input& out);
  static void write_text(std::string& out, const Input& v);
  static codec::Json write_value(const Input& v);
  static void write_debug(std::string& out, const Input& v);
};
