#include "quib/ws/error.hpp"

#include "quib/codec/codec.hpp"
#include "quib/models/error.hpp"
#include "quib/templates/error.hpp"
#include "quib/tls/tls.hpp"

namespace quib::ws {
namespace {

std::string debug_text(const std::string& text) { return codec::to_debug(text); }

std::string template_debug(const templates::TemplateError& error) {
  switch (error.kind()) {
    case templates::TemplateErrorKind::RenderError:
      return "RenderError(" + debug_text(error.payload()) + ")";
    case templates::TemplateErrorKind::VariableNotFound:
      return "VariableNotFound(" + debug_text(error.payload()) + ")";
    case templates::TemplateErrorKind::RenderStackExceededError:
      break;
  }
  return "RenderStackExceededError";
}

std::string tls_debug(const tls::Error& error) {
  switch (error.kind()) {
    case tls::ErrorKind::TlsLibraryError:
      return "TlsLibraryError(" + debug_text(error.text()) + ")";
    case tls::ErrorKind::IOError:
      return "IOError(" + debug_text(error.text()) + ")";
    case tls::ErrorKind::GenericError:
      break;
  }
  return "GenericError(" + debug_text(error.text()) + ")";
}

}  // namespace

Error Error::websocket(std::string text) {
  std::string debug = debug_text(text);
  return {Kind::WebSocketErr, std::move(text), std::move(debug)};
}
Error Error::model(const models::ModelError& error) {
  return {Kind::ModelError, error.message(), error.debug()};
}
Error Error::template_error(const templates::TemplateError& error) {
  return {Kind::TemplateError, error.message(), template_debug(error)};
}
Error Error::tls(const tls::Error& error) {
  return {Kind::TlsError, error.message(), tls_debug(error)};
}
Error Error::generic(std::string text) {
  std::string debug = debug_text(text);
  return {Kind::GenericError, std::move(text), std::move(debug)};
}

std::string Error::debug() const {
  static constexpr std::string_view kNames[] = {"WebSocketErr", "ModelError", "TemplateError",
                                                "TlsError", "GenericError"};
  return std::string(kNames[static_cast<std::size_t>(kind_)]) + "(" + debug_ + ")";
}

}  // namespace quib::ws
