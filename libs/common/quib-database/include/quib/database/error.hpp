// The generic database layer's error. Its kinds and payload texts convert one to one into the
// models error of the same names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  int code = 0;      // SQLite's extended result code; 0 when the error did not come from SQLite

  [[nodiscard]] static Error sql(std::string text, int code = 0) {
    return {ErrorKind::SqlError, std::move(text), code};
  }
};

// SQLite's text for a result code ("database is locked"); extended codes give their primary's.
std::string_view result_code_text(int code);

}  // namespace quib::database
