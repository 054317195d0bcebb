// The models library's error: thirteen kinds, each with a fixed message text around its payload.
// Every record query, write transaction and migration fails with it, and the errors of the
// libraries above wrap it and print its message unchanged, so these texts reach the front end.
// The lower-level causes (SQLite, the pool, the OS, the JSON codec) are kept as their message
// text: this header must not pull in the database layer, and nothing inspects them further.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace quib::codec {
struct Error;
}

namespace quib::models {

// Declaration order is the variant index; debug forms and wrappers rely on it.
enum class ModelErrorKind : std::uint8_t {
  SqlError,                  // "SQL error: {}"
  SqlPoolError,              // "SQL Pool error: {}"
  Database,                  // "Database error: {}"
  Io,                        // "IO error: {}"
  JsonError,                 // "JSON error: {}"
  ModelNotFound,             // "Model not found: {}"
  ModelSerializationError,   // "Model serialization error: {}"
  GenericError,              // "HTTP error: {}", for every free-text failure
  MigrationError,            // "DB Migration Failed: {}"
  MissingBaseEnvironment,    // "No base environment for {}"
  InvalidEnvironment,        // "Invalid environment selection: {}"
  MultipleBaseEnvironments,  // "Multiple base environments for {}. Delete duplicates ..."
  Unknown,                   // "unknown error"
};

class ModelError {
 public:
  using Kind = ModelErrorKind;

  // For kind-for-kind conversions from other error types. `Unknown` keeps no payload.
  ModelError(Kind kind, std::string payload);

  // `text` is the lower layer's own message: the SQLite binding's, the pool's (for example
  // "timed out waiting for connection"), the OS's.
  static ModelError sql_error(std::string text);
  static ModelError sql_pool_error(std::string text);
  static ModelError io(std::string text);
  static ModelError io(const std::error_code& code);
  static ModelError json_error(std::string text);
  // Keeps the codec error's full message, position included.
  static ModelError from_json(const codec::Error& error);

  static ModelError database(std::string text);
  static ModelError model_not_found(std::string text);
  static ModelError model_serialization_error(std::string text);
  static ModelError generic_error(std::string text);
  static ModelError migration_error(std::string text);
  static ModelError missing_base_environment(std::string workspace_id);
  static ModelError invalid_environment(std::string reason);
  static ModelError multiple_base_environments(std::string workspace_id);
  static ModelError unknown();

  Kind kind() const { return kind_; }
  // The cause's own text; empty for `Unknown`.
  const std::string& payload() const { return payload_; }

  // The fixed text with the payload inserted whole: "Model not found: rq_123".
  std::string message() const;
  // The variant name and the payload quoted and escaped: ModelNotFound("rq_123"); Unknown bare.
  std::string debug() const;

  bool operator==(const ModelError&) const = default;

 private:
  Kind kind_;
  std::string payload_;
};

// A pool's check-out that found no connection within its wait: nothing was begun, and a later
// try may find one.
[[nodiscard]] bool is_pool_wait_over(const ModelError& error);

}  // namespace quib::models
