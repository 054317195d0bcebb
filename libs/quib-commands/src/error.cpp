/*
 * Turns model, JSON, operating system and plain-text failures into one error value and words it in
 * two ways. The factories store a kind, a message and a debug text without the kind's name;
 * message() and debug() add the prefix or name from a shared table. An I/O failure with the text
 * "denied" thus reads "I/O error: denied".
 */
#include "quib/commands/error.hpp"

#include <array>
#include <string_view>

#include "quib/codec/codec.hpp"
#include "quib/codec/error.hpp"
#include "quib/models/error.hpp"

namespace quib::commands {
namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by the numeric value of Kind, so rows must follow the enum's order and a new kind needs
// a row.
constexpr std::array<KindText, 8> kKinds{{
    {"CoreError", ""},
    {"ModelError", ""},
    {"PluginError", ""},
    {"CryptoError", ""},
    {"TemplateError", ""},
    {"JsonError", "JSON error: "},
    {"IoError", "I/O error: "},
    {"GenericError", ""},
}};

std::string debug_text(const std::string& text) { return codec::to_debug(text); }

}  // namespace

Error Error::model(const models::ModelError& error) {
  return {Kind::ModelError, error.message(), error.debug()};
}

Error Error::json(const codec::Error& error) {
  return {Kind::JsonError, error.message(), "Error(" + debug_text(error.message()) + ")"};
}

Error Error::io(const std::error_code& code) { return io(code.message()); }

Error Error::io(std::string text) {
  // Built before the return moves `text` away.
  std::string debug = "Error(" + debug_text(text) + ")";
  return {Kind::IoError, std::move(text), std::move(debug)};
}

Error Error::generic(std::string text) {
  std::string debug = debug_text(text);
  return {Kind::GenericError, std::move(text), std::move(debug)};
}

Error Error::wrapped(Kind kind, std::string message, std::string debug) {
  return {kind, std::move(message), std::move(debug)};
}

std::string Error::message() const {
  return std::string(kKinds[static_cast<std::size_t>(kind_)].prefix) + message_;
}

std::string Error::debug() const {
  return std::string(kKinds[static_cast<std::size_t>(kind_)].name) + "(" + debug_ + ")";
}

}  // namespace quib::commands
