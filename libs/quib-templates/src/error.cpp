/*
 * Builds the template errors and their text. The payload is a message for a render error and a
 * variable's name for a missing variable, so the wording is chosen by kind; exceeding the depth
 * limit carries no payload.
 */
#include "quib/templates/error.hpp"

namespace quib::templates {

TemplateError TemplateError::render_error(std::string message) {
  return {Kind::RenderError, std::move(message)};
}

TemplateError TemplateError::variable_not_found(std::string name) {
  return {Kind::VariableNotFound, std::move(name)};
}

TemplateError TemplateError::render_stack_exceeded() {
  return {Kind::RenderStackExceededError, {}};
}

std::string TemplateError::message() const {
  switch (kind_) {
    case Kind::RenderError: return "Render Error: " + payload_;
    case Kind::VariableNotFound:
      return "Render Error: Variable \"" + payload_ + "\" is not defined in active environment";
    case Kind::RenderStackExceededError: return "Render Error: Max recursion depth exceeded";
  }
  return "Render Error: " + payload_;
}

}  // namespace quib::templates
