/*
 * Pins the exact texts of send errors: the message, the debug form, and the joining of two errors
 * into one. Messages are compared whole, so a changed prefix or separator fails here.
 */
#include "quib/send/error.hpp"

#include <gtest/gtest.h>

namespace quib::send {
namespace {

// Causes from the model and template layers are built a second time to get the expected text, so
// only the phase prefix is fixed for them. The file errors also carry a path, placed between the
// phase and the cause.
TEST(SendError, MessagesPutTheCauseAfterThePhaseText) {
  struct Case {
    SendError error;
    std::string message;
  };
  const Case cases[] = {
      {SendError::model(SendErrorKind::LoadCookieJar, models::ModelError::model_not_found("cj_1")),
       "Failed to load cookie jar: " + models::ModelError::model_not_found("cj_1").message()},
      {SendError::render(templates::TemplateError::variable_not_found("host")),
       "Failed to render request templates: " +
           templates::TemplateError::variable_not_found("host").message()},
      {SendError::prepare("Request canceled"),
       "Failed to prepare request before send: Request canceled"},
      {SendError::http(SendErrorKind::SendRequest, http::Error::canceled()),
       "Failed to send request: Request canceled"},
      {SendError::io(SendErrorKind::CreateResponseDirectory, "/data/responses", "Permission denied"),
       "Failed to create response directory /data/responses: Permission denied"},
      {SendError::io(SendErrorKind::WriteResponseBody, "/data/responses/rs_1", "No space left"),
       "Failed to write response body to /data/responses/rs_1: No space left"},
      // The HTTP layer's read error says the phase already: once is enough.
      {SendError::http(SendErrorKind::ReadResponseBody, http::Error::body_read("connection reset")),
       "Failed to read response body: connection reset"},
      {SendError::start("the program is shutting down"),
       "Failed to start the send: the program is shutting down"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Strings are quoted and escaped, so a"b appears as "a\"b". A variant with one value uses
// parentheses, one with a path and a source uses named fields.
TEST(SendError, DebugFormNamesTheVariant) {
  EXPECT_EQ(SendError::prepare("a\"b").debug(), "PrepareSendableRequest(\"a\\\"b\")");
  EXPECT_EQ(SendError::io(SendErrorKind::WriteResponseBody, "/r/x", "full").debug(),
            "WriteResponseBody { path: \"/r/x\", source: \"full\" }");
}

// With no earlier error the new text stands alone, without a leading separator.
TEST(AppendError, JoinsWithSemicolon) {
  EXPECT_EQ(append_error(std::nullopt, "b"), "b");
  EXPECT_EQ(append_error(std::string("a"), "b"), "a; b");
}

}  // namespace
}  // namespace quib::send
