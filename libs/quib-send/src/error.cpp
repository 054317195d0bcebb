// Message texts and debug forms of the send error.
#include "quib/send/error.hpp"

#include <array>

#include "quib/codec/codec.hpp"

namespace quib::send {
namespace {

// One row of texts: debug() prints the name, message() prints the prefix.
struct KindText {
  std::string_view name;
  std::string_view prefix;  // the text ahead of the cause
};

// Rows are found by position, so their order must match the numeric values of SendErrorKind: a row
// moved or left out gives other kinds the wrong text. The two prefixes without a colon lead
// straight into a path, as in "Failed to write response body to /tmp/a: disk full".
constexpr std::array<KindText, 16> kKinds{{
    {"LoadRequest", "Failed to load request: "},
    {"LoadWorkspace", "Failed to load workspace: "},
    {"ResolveEnvironments", "Failed to resolve environments: "},
    {"ResolveRequestInheritance", "Failed to resolve inherited request settings: "},
    {"LoadCookieJar", "Failed to load cookie jar: "},
    {"PersistCookieJar", "Failed to persist cookie jar: "},
    {"RenderRequest", "Failed to render request templates: "},
    {"PrepareSendableRequest", "Failed to prepare request before send: "},
    {"PersistResponse", "Failed to persist response metadata: "},
    {"CreateHttpClient", "Failed to create HTTP client: "},
    {"BuildSendableRequest", "Failed to build sendable request: "},
    {"SendRequest", "Failed to send request: "},
    {"ReadResponseBody", "Failed to read response body: "},
    {"CreateResponseDirectory", "Failed to create response directory "},
    {"WriteResponseBody", "Failed to write response body to "},
    {"StartSend", "Failed to start the send: "},
}};

// The index is not checked, so `kind` must be one of the 16 values that have a row.
const KindText& text_of(SendErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string debug_text(std::string_view text) {
  std::string out;
  codec::Codec<std::string>::write_debug(out, std::string(text));
  return out;
}

}  // namespace

// The caller picks the kind here, in http() and in io(), since several stages can fail with the
// same type of cause; render(), prepare() and start() fix it themselves.
SendError SendError::model(Kind kind, models::ModelError error) { return {kind, std::move(error)}; }
SendError SendError::render(templates::TemplateError error) {
  return {Kind::RenderRequest, std::move(error)};
}
SendError SendError::prepare(std::string text) {
  return {Kind::PrepareSendableRequest, std::move(text)};
}
SendError SendError::start(std::string text) { return {Kind::StartSend, std::move(text)}; }
SendError SendError::http(Kind kind, http::Error error) { return {kind, std::move(error)}; }
SendError SendError::io(Kind kind, std::filesystem::path path, std::string source) {
  return {kind, PathIoError{std::move(path), std::move(source)}};
}

// Turns the cause into text by its type, then puts the kind's prefix before it unless it is
// already there.
std::string SendError::message() const {
  const std::string_view prefix = text_of(kind_).prefix;
  std::string cause_text;
  std::visit(
      [&](const auto& cause) {
        using T = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<T, std::string>) {
          cause_text = cause;
        } else if constexpr (std::is_same_v<T, PathIoError>) {
          cause_text = cause.path.string() + ": " + cause.source;
        } else {
          cause_text = cause.message();
        }
      },
      cause_);
  // Keeps the prefix from doubling when a cause was itself made from a full message: "Failed to
  // send request: x" under SendRequest comes back unchanged, while "x" gains the prefix.
  if (cause_text.starts_with(prefix)) return cause_text;
  return std::string(prefix) + cause_text;
}

// Unlike message(), leaves the prefix out and shows the kind's name around the cause: Name(cause),
// or Name { path: ..., source: ... } for a file error.
std::string SendError::debug() const {
  std::string out(text_of(kind_).name);
  std::visit(
      [&](const auto& cause) {
        using T = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += '(' + debug_text(cause) + ')';
        } else if constexpr (std::is_same_v<T, PathIoError>) {
          out += " { path: " + debug_text(cause.path.string()) + ", source: " + debug_text(cause.source) +
                 " }";
        } else if constexpr (std::is_same_v<T, templates::TemplateError>) {
          // A template error appears as its message in string form, not through a debug() of its
          // own as the causes in the last branch do.
          out += '(' + debug_text(cause.message()) + ')';
        } else {
          out += '(' + cause.debug() + ')';
        }
      },
      cause_);
  return out;
}

// Joins with "; " so that an earlier error survives: "a" and "b" give "a; b", and no existing
// error gives just "b". An existing empty string still counts as an error and gives "; b".
std::string append_error(const std::optional<std::string>& existing, std::string_view text) {
  if (!existing) return std::string(text);
  std::string out = *existing;
  out += "; ";
  out += text;
  return out;
}

}  // namespace quib::send
