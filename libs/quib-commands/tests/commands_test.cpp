// The command library's error texts and the request records' decoding.
#include <gtest/gtest.h>

#include "quib/codec/codec.hpp"
#include "quib/commands/error.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/error.hpp"

namespace quib::commands {
namespace {

// Each case pairs one Error with both of its texts. The message has a prefix only when the kind
// adds one: generic text comes back unchanged, and wrapped keeps the message it is given, prefix
// included. The debug form nests the cause's own debug text inside the kind's name.
TEST(CommandsError, MessagesAndDebugForms) {
  struct Case {
    Error error;
    std::string message;
    std::string debug;
  };
  // The JSON case takes its cause from a real failed parse and builds its expected texts from that
  // message, so it does not depend on the parser's wording.
  auto json_error = codec::from_json_text<int>("x").error();
  const Case cases[] = {
      {Error::model(models::ModelError::model_not_found("rq_1")), "Model not found: rq_1",
       "ModelError(ModelNotFound(\"rq_1\"))"},
      {Error::json(json_error), "JSON error: " + json_error.message(),
       "JsonError(Error(\"" + json_error.message() + "\"))"},
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory", "IoError(Error(\"No such file or directory\"))"},
      {Error::generic("exactly this"), "exactly this", "GenericError(\"exactly this\")"},
      {Error::generic(""), "", "GenericError(\"\")"},
      {Error::wrapped(ErrorKind::PluginError, "Plugin error: gone", "PluginErr(\"gone\")"),
       "Plugin error: gone", "PluginError(PluginErr(\"gone\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CommandsRequests, EmptyRequestsWantAnObjectOrAnEmptyArray) {
  // A record without fields skips unknown keys, so the object with a member reads as well as the
  // empty one.
  for (const char* ok : {"{}", "[]", R"({"unrelated":1})"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(codec::from_json_value<ModelsGetSettingsReq>(codec::Json::parse(ok)));
  }
  // Null does not stand for an empty record, and the element of [1] has no field to go to.
  for (const char* bad : {"null", "[1]", "3", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(codec::from_json_value<ModelsGetSettingsReq>(codec::Json::parse(bad)));
  }
}

TEST(CommandsRequests, RequiredKeysAreNamedWhenMissing) {
  // The error names the key as JSON spells it, modelType, not the member model_type.
  auto missing = codec::from_json_value<ModelsDuplicateReq>(codec::Json::parse(R"({"modelId":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `modelType`");
  auto read = codec::from_json_value<ModelsDuplicateReq>(
      codec::Json::parse(R"({"modelType":"folder","modelId":"fl_1"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model_type, "folder");
  EXPECT_EQ(read->model_id, "fl_1");
}

}  // namespace
}  // namespace quib::commands
