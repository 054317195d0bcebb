/*
 * Builds the plugin errors and renders each in two forms, a message and a debug text. A factory
 * turns its source into a kind, a text and a debug text, and `message()` and `debug()` later frame
 * these with the kind's row in one shared table. Source errors are reduced to strings at
 * construction; only a failed send keeps its object, the unsent event.
 */
#include "quib/plugins/error.hpp"

#include <array>
#include <string_view>

#include "quib/codec/codec.hpp"
#include "quib/codec/error.hpp"
#include "quib/models/error.hpp"

namespace quib::plugins {
namespace {

struct ErrorKindText {
  std::string_view name;
  std::string_view prefix;
  bool carries;  // false: the fixed text alone
};

// Rows are found by the numeric value of the kind, so their order must match the enum's; a row
// moved or left out gives other kinds the wrong name and prefix.
constexpr std::array<ErrorKindText, 15> kErrorKinds{{
    {"CryptoErr", "", true},
    {"DbErr", "", true},
    {"TemplateErr", "", true},
    {"IoErr", "IO error: ", true},
    {"GrpcSendErr", "Grpc send error: ", true},
    {"RequestError", "Failed to send request: ", true},
    {"JsonErr", "JSON error: ", true},
    {"ApiErr", "API Error: ", true},
    {"TimeoutElapsed", "Timeout elapsed: ", true},
    {"PluginNotFoundErr", "Plugin not found: ", true},
    {"AuthPluginNotFound", "Auth plugin not found: ", true},
    {"PluginErr", "Plugin error: ", true},
    {"ZipError", "zip error: ", true},
    {"ClientNotInitializedErr", "Client not initialized error", false},
    {"UnknownEventErr", "Unknown event received", false},
}};

const ErrorKindText& kind_text(ErrorKind kind) { return kErrorKinds[static_cast<std::size_t>(kind)]; }

std::string debug_text_of(const std::string& text) { return codec::to_debug(text); }

}  // namespace

Error Error::db(const models::ModelError& error) { return {Kind::DbErr, error.message(), error.debug()}; }

Error Error::json(const codec::Error& error) {
  return {Kind::JsonErr, error.message(), "Error(" + debug_text_of(error.message()) + ")"};
}

Error Error::io(const std::error_code& code) { return io(code.message()); }

// The debug text is built first because `text` is moved from in the return.
Error Error::io(std::string text) {
  std::string debug = "Error(" + debug_text_of(text) + ")";
  return {Kind::IoErr, std::move(text), std::move(debug)};
}

// The event travels beside the texts, not in them: the message is `Grpc send error: channel
// closed` whatever was being sent.
Error Error::grpc_send(std::shared_ptr<const InternalEvent> unsent) {
  Error error{Kind::GrpcSendErr, "channel closed", "SendError { .. }"};
  error.unsent_ = std::move(unsent);
  return error;
}

Error Error::timeout_elapsed() { return {Kind::TimeoutElapsed, "deadline has elapsed", "Elapsed(())"}; }

Error Error::plugin_not_found(std::string text) {
  std::string debug = debug_text_of(text);
  return {Kind::PluginNotFoundErr, std::move(text), std::move(debug)};
}

Error Error::auth_plugin_not_found(std::string text) {
  std::string debug = debug_text_of(text);
  return {Kind::AuthPluginNotFound, std::move(text), std::move(debug)};
}

Error Error::plugin(std::string text) {
  std::string debug = debug_text_of(text);
  return {Kind::PluginErr, std::move(text), std::move(debug)};
}

// Both texts stay empty because this kind's row has `carries` false, so neither form reads them.
Error Error::client_not_initialized() { return {Kind::ClientNotInitializedErr, "", ""}; }

Error Error::unknown_event() { return {Kind::UnknownEventErr, "", ""}; }

Error Error::wrapped(Kind kind, std::string message, std::string debug) {
  return {kind, std::move(message), std::move(debug)};
}

std::string Error::message() const {
  const ErrorKindText& k = kind_text(kind_);
  if (!k.carries) return std::string(k.prefix);
  return std::string(k.prefix) + text_;
}

// A timeout gives `TimeoutElapsed(Elapsed(()))`, while `message()` gives `Timeout elapsed:
// deadline has elapsed`.
std::string Error::debug() const {
  const ErrorKindText& k = kind_text(kind_);
  if (!k.carries) return std::string(k.name);
  return std::string(k.name) + "(" + debug_ + ")";
}

}  // namespace quib::plugins
