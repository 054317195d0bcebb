/*
 * Checks the two texts of a model error: the message, made of a prefix for the kind and the raw
 * payload, and the debug form, which shows the kind with a quoted and escaped payload. One table
 * covers the kinds, and the other tests cover awkward characters and the conversion from a codec
 * parse error. The header under test is included first, so it has to compile without help from
 * other includes.
 */
#include "quib/models/error.hpp"

#include <gtest/gtest.h>

#include "quib/codec/codec.hpp"

namespace quib::models {
namespace {

using Kind = ModelErrorKind;

// Pool errors are the special case: their debug form shows only what follows "timed out waiting
// for connection: ", as Some, or None when nothing follows. Their message keeps the full text.
TEST(ModelError, MessageAndDebugFormOfEveryKind) {
  struct Case {
    ModelError error;
    Kind kind;
    // Prefix and payload are simply joined, so an empty payload leaves the prefix with its
    // trailing space.
    std::string_view message;
    // Written as raw strings, so a backslash here is a character of the expected output.
    std::string_view debug;
  } cases[] = {
      {ModelError::sql_error("no such table: folders"), Kind::SqlError,
       "SQL error: no such table: folders", R"(SqlError("no such table: folders"))"},
      {ModelError::sql_pool_error("timed out waiting for connection"), Kind::SqlPoolError,
       "SQL Pool error: timed out waiting for connection",
       "SqlPoolError(Error(None))"},
      {ModelError::sql_pool_error("timed out waiting for connection: database is locked"),
       Kind::SqlPoolError, "SQL Pool error: timed out waiting for connection: database is locked",
       R"(SqlPoolError(Error(Some("database is locked"))))"},
      // The last connection error is quoted and escaped like any debug text.
      {ModelError::sql_pool_error("timed out waiting for connection: unable to open \"x\""),
       Kind::SqlPoolError, "SQL Pool error: timed out waiting for connection: unable to open \"x\"",
       R"(SqlPoolError(Error(Some("unable to open \"x\""))))"},
      {ModelError::database("bad row"), Kind::Database, "Database error: bad row",
       R"(Database("bad row"))"},
      {ModelError::io(std::make_error_code(std::errc::no_such_file_or_directory)), Kind::Io,
       "IO error: No such file or directory", R"(Io("No such file or directory"))"},
      {ModelError::json_error("EOF while parsing a value"), Kind::JsonError,
       "JSON error: EOF while parsing a value", R"(JsonError("EOF while parsing a value"))"},
      {ModelError::model_not_found("rq_123"), Kind::ModelNotFound, "Model not found: rq_123",
       R"(ModelNotFound("rq_123"))"},
      {ModelError::model_not_found(""), Kind::ModelNotFound, "Model not found: ",
       R"(ModelNotFound(""))"},
      {ModelError::model_serialization_error("x"), Kind::ModelSerializationError,
       "Model serialization error: x", R"(ModelSerializationError("x"))"},
      {ModelError::generic_error("Failed to commit transaction"), Kind::GenericError,
       "HTTP error: Failed to commit transaction",
       R"(GenericError("Failed to commit transaction"))"},
      {ModelError::migration_error("0003_folders: syntax error"), Kind::MigrationError,
       "DB Migration Failed: 0003_folders: syntax error",
       R"(MigrationError("0003_folders: syntax error"))"},
      {ModelError::missing_base_environment("wk_1"), Kind::MissingBaseEnvironment,
       "No base environment for wk_1", R"(MissingBaseEnvironment("wk_1"))"},
      {ModelError::invalid_environment("ev_1 belongs to wk_2"), Kind::InvalidEnvironment,
       "Invalid environment selection: ev_1 belongs to wk_2",
       R"(InvalidEnvironment("ev_1 belongs to wk_2"))"},
      {ModelError::multiple_base_environments("wk_1"), Kind::MultipleBaseEnvironments,
       "Multiple base environments for wk_1. Delete duplicates before continuing.",
       R"(MultipleBaseEnvironments("wk_1"))"},
      {ModelError::unknown(), Kind::Unknown, "unknown error", "Unknown"},
      // Unknown has nothing to show even when a conversion hands it a text.
      {ModelError(Kind::Unknown, "stray"), Kind::Unknown, "unknown error", "Unknown"},
  };
  for (const Case& c : cases) {
    // Traces by the debug text, which names the kind and the payload, so a failing row can be
    // found in the table.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The payload mixes quotes, a backslash, a line break, a tab and braces. The braces must come
// through as text and not act as a format placeholder.
TEST(ModelError, PayloadIsInsertedWholeAndEscapedOnlyInTheDebugForm) {
  const ModelError error = ModelError::invalid_environment(" say \"hi\"\\\n\t{}");
  // Two spaces follow the colon: one ends the prefix, the other starts the payload, which is not
  // trimmed.
  EXPECT_EQ(error.message(), "Invalid environment selection:  say \"hi\"\\\n\t{}");
  // In this raw string \n and \t are two characters each: the debug form stays on one line where
  // the message breaks.
  EXPECT_EQ(error.debug(), R"(InvalidEnvironment(" say \"hi\"\\\n\t{}"))");
}

// The array in "[]x" is complete after column 2, so the leftover x is reported at column 3. The
// conversion keeps that position as part of the text.
TEST(ModelError, FromJsonKeepsTheCodecMessageWithItsPosition) {
  const auto parsed = codec::from_json_text<codec::Json>("[]x");
  // Stops the test if parsing succeeds, because error() must not be called on a result that holds
  // a value.
  ASSERT_FALSE(parsed.has_value());
  const ModelError error = ModelError::from_json(parsed.error());
  EXPECT_EQ(error.kind(), Kind::JsonError);
  EXPECT_EQ(error.message(), "JSON error: trailing characters at line 1 column 3");
  EXPECT_EQ(error.debug(), R"(JsonError("trailing characters at line 1 column 3"))");
}

}  // namespace
}  // namespace quib::models
