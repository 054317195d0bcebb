// Template functions offered by plugins: their summaries, argument forms and calls.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/plugins/events_forms.hpp"

namespace quib::plugins {

// One argument: a form input, written as the input itself. Any input that does not read fails
// with "data did not match any variant of untagged enum TemplateFunctionArg".
using TemplateFunctionArg = std::variant<Tagged<"form_input", FormInput>>;

// Used both in the summaries and as the single function of a config reply. In aliases and
// preview_args an absent list and an empty one are different values and compare unequal.
struct TemplateFunction {
  std::string name;
  std::optional<PreviewType> preview_type;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> aliases;
  std::vector<TemplateFunctionArg> args;
  std::optional<std::vector<std::string>> preview_args;
  bool operator==(const TemplateFunction&) const = default;
};

struct GetTemplateFunctionSummaryResponse {
  std::vector<TemplateFunction> functions;
  // Names the plugin that was asked; the manager lists the core's own functions under
  // "__NATIVE__", which is therefore not the id of a loaded plugin.
  std::string plugin_ref_id;
  bool operator==(const GetTemplateFunctionSummaryResponse&) const = default;
};

struct GetTemplateFunctionConfigRequest {
  // The manager's form_context_id makes such ids: the MD5 digest of a record's id as 32 lower-case
  // hexadecimal digits, equal for every call about that record.
  std::string context_id;
  std::string name;
  ValuesMap values;
  bool operator==(const GetTemplateFunctionConfigRequest&) const = default;
};

struct GetTemplateFunctionConfigResponse {
  TemplateFunction function;
  std::string plugin_ref_id;
  bool operator==(const GetTemplateFunctionConfigResponse&) const = default;
};

struct CallTemplateFunctionArgs {
  // Arguments built without a purpose count as a preview, so a caller rendering for another reason
  // has to set it.
  RenderPurpose purpose = RenderPurpose::Preview;
  ValuesMap values;
  bool operator==(const CallTemplateFunctionArgs&) const = default;
};

// Carries a function name but no plugin id, since the manager's call_template_function asks every
// enabled plugin.
struct CallTemplateFunctionRequest {
  std::string name;
  CallTemplateFunctionArgs args;
  bool operator==(const CallTemplateFunctionRequest&) const = default;
};

// The first reply with a value or an error, in order of arrival, decides the call. A reply with
// neither decides nothing, while an empty string is still a value.
struct CallTemplateFunctionResponse {
  std::optional<std::string> value;
  std::optional<std::string> error;
  bool operator==(const CallTemplateFunctionResponse&) const = default;
};

const codec::RecordSchema<TemplateFunction>& record_schema(const TemplateFunction*);
const codec::RecordSchema<GetTemplateFunctionSummaryResponse>& record_schema(
    const GetTemplateFunctionSummaryResponse*);
const codec::RecordSchema<GetTemplateFunctionConfigRequest>& record_schema(
    const GetTemplateFunctionConfigRequest*);
const codec::RecordSchema<GetTemplateFunctionConfigResponse>& record_schema(
    const GetTemplateFunctionConfigResponse*);
const codec::RecordSchema<CallTemplateFunctionArgs>& record_schema(const CallTemplateFunctionArgs*);
const codec::RecordSchema<CallTemplateFunctionRequest>& record_schema(
    const CallTemplateFunctionRequest*);
const codec::RecordSchema<CallTemplateFunctionResponse>& record_schema(
    const CallTemplateFunctionResponse*);

}  // namespace quib::plugins

// Written outside quib::plugins because a specialization has to be declared in a namespace that
// encloses its template. It must also be visible before anything instantiates the trait for this
// variant.
template <>
struct quib::codec::UntaggedUnion<quib::plugins::TemplateFunctionArg> {
  // This text ends the message for an argument that does not read, so renaming it changes what
  // callers see.
  static constexpr std::string_view name = "TemplateFunctionArg";
};
