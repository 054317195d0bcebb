// Message texts and debug forms of the models error, one table row per kind.
#include "quib/models/error.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "quib/codec/codec.hpp"

namespace quib::models {
namespace {

struct KindText {
  std::string_view name;    // the variant name of the debug form
  std::string_view before;  // message text before the payload
  std::string_view after;   // and after it
};

// In ModelErrorKind order.
constexpr std::array<KindText, 13> kKinds = {{
    {"SqlError", "SQL error: ", ""},
    {"SqlPoolError", "SQL Pool error: ", ""},
    {"Database", "Database error: ", ""},
    {"Io", "IO error: ", ""},
    {"JsonError", "JSON error: ", ""},
    {"ModelNotFound", "Model not found: ", ""},
    {"ModelSerializationError", "Model serialization error: ", ""},
    // Historic wording, kept for every free-text failure whether or not HTTP is involved.
    {"GenericError", "HTTP error: ", ""},
    {"MigrationError", "DB Migration Failed: ", ""},
    {"MissingBaseEnvironment", "No base environment for ", ""},
    {"InvalidEnvironment", "Invalid environment selection: ", ""},
    {"MultipleBaseEnvironments", "Multiple base environments for ",
     ". Delete duplicates before continuing."},
    {"Unknown", "unknown error", ""},
}};
static_assert(kKinds.size() == static_cast<std::size_t>(ModelErrorKind::Unknown) + 1);

const KindText& text_of(ModelErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The pool's text for a check-out that found no connection in time (database::kPoolTimeoutText;
// this library does not see the pool's).
constexpr std::string_view kPoolTimeout = "timed out waiting for connection";

// The pool's error shows the last connection failure it recorded, not its own sentence:
// `Error(None)` for a bare time-out, `Error(Some("..."))` with the cause otherwise.
void append_pool_error_debug(std::string& out, std::string_view payload) {
  constexpr std::string_view kTimeout = kPoolTimeout;
  constexpr std::string_view kSeparator = ": ";
  std::string_view cause = payload;
  if (payload.starts_with(kTimeout)) {
    cause.remove_prefix(kTimeout.size());
    if (cause.starts_with(kSeparator)) cause.remove_prefix(kSeparator.size());
  }
  if (cause.empty()) {
    out += "Error(None)";
    return;
  }
  out += "Error(Some(";
  codec::Codec<std::string>::write_debug(out, std::string(cause));
  out += "))";
}

}  // namespace

ModelError::ModelError(Kind kind, std::string payload)
    : kind_(kind), payload_(kind == Kind::Unknown ? std::string() : std::move(payload)) {}

ModelError ModelError::sql_error(std::string text) { return {Kind::SqlError, std::move(text)}; }
ModelError ModelError::sql_pool_error(std::string text) {
  return {Kind::SqlPoolError, std::move(text)};
}
bool is_pool_wait_over(const ModelError& error) {
  return error.kind() == ModelErrorKind::SqlPoolError && error.payload().starts_with(kPoolTimeout);
}

ModelError ModelError::io(std::string text) { return {Kind::Io, std::move(text)}; }
ModelError ModelError::io(const std::error_code& code) { return {Kind::Io, code.message()}; }
ModelError ModelError::json_error(std::string text) { return {Kind::JsonError, std::move(text)}; }
ModelError ModelError::from_json(const codec::Error& error) {
  return {Kind::JsonError, error.message()};
}
ModelError ModelError::database(std::string text) { return {Kind::Database, std::move(text)}; }
ModelError ModelError::model_not_found(std::string text) {
  return {Kind::ModelNotFound, std::move(text)};
}
ModelError ModelError::model_serialization_error(std::string text) {
  return {Kind::ModelSerializationError, std::move(text)};
}
ModelError ModelError::generic_error(std::string text) {
  return {Kind::GenericError, std::move(text)};
}
ModelError ModelError::migration_error(std::string text) {
  return {Kind::MigrationError, std::move(text)};
}
ModelError ModelError::missing_base_environment(std::string workspace_id) {
  return {Kind::MissingBaseEnvironment, std::move(workspace_id)};
}
ModelError ModelError::invalid_environment(std::string reason) {
  return {Kind::InvalidEnvironment, std::move(reason)};
}
ModelError ModelError::multiple_base_environments(std::string workspace_id) {
  return {Kind::MultipleBaseEnvironments, std::move(workspace_id)};
}
ModelError ModelError::unknown() { return {Kind::Unknown, {}}; }

std::string ModelError::message() const {
  const KindText& t = text_of(kind_);
  std::string out;
  out.reserve(t.before.size() + payload_.size() + t.after.size());
  out.append(t.before);
  if (kind_ != Kind::Unknown) out.append(payload_).append(t.after);
  return out;
}

std::string ModelError::debug() const {
  std::string out(text_of(kind_).name);
  if (kind_ == Kind::Unknown) return out;
  out.push_back('(');
  if (kind_ == Kind::SqlPoolError) {
    append_pool_error_debug(out, payload_);
  } else {
    codec::Codec<std::string>::write_debug(out, payload_);
  }
  out.push_back(')');
  return out;
}

}  // namespace quib::models
