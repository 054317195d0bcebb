// The send pipeline's one error type: one kind per phase that can fail, each with a fixed
// message text ahead of its cause's own text. The message is what a failed send shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quib/http/error.hpp"
#include "quib/models/error.hpp"
#include "quib/templates/error.hpp"

namespace quib::send {

// Declaration order is the order of the debug form's variants.
enum class SendErrorKind : std::uint8_t {
  LoadRequest,                // "Failed to load request: {}"
  LoadWorkspace,              // "Failed to load workspace: {}"
  ResolveEnvironments,        // "Failed to resolve environments: {}"
  ResolveRequestInheritance,  // "Failed to resolve inherited request settings: {}"
  LoadCookieJar,              // "Failed to load cookie jar: {}"
  PersistCookieJar,           // "Failed to persist cookie jar: {}"
  RenderRequest,              // "Failed to render request templates: {}"
  PrepareSendableRequest,     // "Failed to prepare request before send: {}"
  PersistResponse,            // "Failed to persist response metadata: {}"
  CreateHttpClient,           // "Failed to create HTTP client: {}"
  BuildSendableRequest,       // "Failed to build sendable request: {}"
  SendRequest,                // "Failed to send request: {}"
  ReadResponseBody,           // "Failed to read response body: {}"
  CreateResponseDirectory,    // "Failed to create response directory {}: {}"
  WriteResponseBody,          // "Failed to write response body to {}: {}"
  StartSend,                  // "Failed to start the send: {}"
};

// A file-system failure: the path it concerns and the operating system's text.
struct PathIoError {
  std::filesystem::path path;
  std::string source;
  bool operator==(const PathIoError&) const = default;
};

class SendError {
 public:
  using Kind = SendErrorKind;
  using Cause = std::variant<models::ModelError, templates::TemplateError, std::string,
                             http::Error, PathIoError>;

  // The first six kinds and PersistResponse.
  static SendError model(Kind kind, models::ModelError error);
  static SendError render(templates::TemplateError error);
  static SendError prepare(std::string text);
  // StartSend: the send pool would not take it.
  static SendError start(std::string text);
  // CreateHttpClient, BuildSendableRequest, SendRequest, ReadResponseBody.
  static SendError http(Kind kind, http::Error error);
  // CreateResponseDirectory and WriteResponseBody.
  static SendError io(Kind kind, std::filesystem::path path, std::string source);

  Kind kind() const { return kind_; }
  const Cause& cause() const { return cause_; }
  // The kind's text ahead of the cause's; said once when the cause's own text starts with it
  // (a body read error is the HTTP layer's "Failed to read response body: ..." already).
  std::string message() const;
  // `Kind(cause debug)`, or `Kind { path: "...", source: "..." }` for the two path kinds.
  std::string debug() const;

 private:
  SendError(Kind kind, Cause cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Cause cause_;
};

// `text` alone when there is no existing text, else "existing; text".
std::string append_error(const std::optional<std::string>& existing, std::string_view text);

}  // namespace quib::send
