// The generic database layer's error. Its kinds and payload texts convert one to one into the
// models error of the same names.
#pragma once

#include <cstdint>
#include <string>

namespace quib::database {

enum class ErrorKind : std::uint8_t {
  SqlError,       // a failed statement, connection or row read (SQLite's result and message)
  SqlPoolError,   // the connection pool's error
  Database,       // a free text
  Io,             // an input/output error
  JsonError,      // a JSON encoding error
  ModelNotFound,  // a lookup that needed a row found none
  MigrationError, // a schema migration failed
};

struct Error {
  ErrorKind kind = ErrorKind::SqlError;
  std::string text;  // the payload's own message

  static Error sql(std::string text) { return {ErrorKind::SqlError, std::move(text)}; }
};

}  // namespace quib::database
