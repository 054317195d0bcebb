// The template engine's error: a failed parse, a variable the environments do not define, or a
// render nested past its depth limit. Every display text begins "Render Error: ", and the command
// layer shows it unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace quib::templates {

// Declaration order is the variant index.
enum class TemplateErrorKind : std::uint8_t {
  RenderError,               // "Render Error: {}"
  VariableNotFound,          // "Render Error: Variable \"{}\" is not defined in active environment"
  RenderStackExceededError,  // "Render Error: Max recursion depth exceeded"
};

class TemplateError {
 public:
  using Kind = TemplateErrorKind;

  static TemplateError render_error(std::string message);
  static TemplateError variable_not_found(std::string name);
  static TemplateError render_stack_exceeded();

  Kind kind() const { return kind_; }
  // The message of a RenderError, the name of a VariableNotFound, empty otherwise.
  const std::string& payload() const { return payload_; }
  // The display text.
  std::string message() const;

  bool operator==(const TemplateError&) const = default;

 private:
  TemplateError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace quib::templates
