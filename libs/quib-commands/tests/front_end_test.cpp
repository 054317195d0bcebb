// Records written for the front end and read from its replies and the maker's services.
#include <gtest/gtest.h>

#include <string>

#include "quib/commands/front_end.hpp"

namespace quib::commands {
namespace {

using codec::Json;

// An empty result means the text was read, so a test can expect success and failure through the
// same comparison.
template <class T>
std::string error_of(std::string_view text) {
  auto read = read_json_text<T>(text);
  return read ? "" : read.error().message();
}

// A depth of 3 gives [[[]]], twice as many characters as levels, with the innermost array empty.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(FrontEnd, NotificationsTakeDefaultsAndAreWrittenWithEveryKey) {
  auto read = read_json_text<std::vector<QuibNotification>>(" [{}] ");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  // All seven keys are written even when nothing was sent: the missing timestamp becomes the Unix
  // epoch, missing strings become empty and the optional members become null.
  EXPECT_EQ(codec::to_json_text((*read)[0]),
            R"({"timestamp":"1970-01-01T00:00:00Z","timeout":null,"id":"","title":null,)"
            R"("message":"","color":null,"action":null})");

  // The two notifications use the object form and the array form. Offsets are turned into UTC:
  // 01:30 at +02:00 is 23:30 of the day before, with its 250 milliseconds kept, and 23:00 at
  // -01:30 is 00:30 in the next year.
  auto offset = read_json_text<std::vector<QuibNotification>>(
      R"([{"timestamp":"2024-05-01T01:30:00.250+02:00","id":"n1","action":["Open"]},)"
      R"(["2024-12-31T23:00:00-01:30",5]])");
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_EQ(codec::to_json_value((*offset)[0])["timestamp"], "2024-04-30T23:30:00.250Z");
  // The action is itself in array form and stops after its label, so the url takes its default.
  EXPECT_EQ((*offset)[0].action->label, "Open");
  EXPECT_EQ((*offset)[0].action->url, "");
  EXPECT_EQ(codec::to_json_value((*offset)[1])["timestamp"], "2025-01-01T00:30:00Z");
  EXPECT_EQ((*offset)[1].timeout, 5.0);

  // An unknown member is skipped whatever its depth.
  auto deep = read_json_text<std::vector<QuibNotification>>(R"([{"x":)" + nested_arrays(500) +
                                                            R"(,"id":"n"}])");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ((*deep)[0].id, "n");
  // Column 15 is the closing quote of the second "id" key, so the repeat is found before its value
  // is read.
  EXPECT_EQ(error_of<std::vector<QuibNotification>>(R"([{"id":"a","id":"b"}])"),
            "duplicate field `id` at line 1 column 15");
}

TEST(FrontEnd, JsonTextListsAndTheirErrors) {
  EXPECT_EQ(error_of<std::vector<std::string>>("[]x"), "trailing characters at line 1 column 3");
  EXPECT_EQ(error_of<std::vector<std::string>>("[\"a\",\n1]"),
            "invalid type: integer `1`, expected a string at line 2 column 1");
  EXPECT_EQ(error_of<std::vector<std::string>>("[\"a\",]"), "trailing comma at line 1 column 6");
  EXPECT_EQ(read_json_text<std::vector<std::string>>(" [\"a\",\"b\"]\n").value(),
            (std::vector<std::string>{"a", "b"}));
}

TEST(FrontEnd, UpdateResponses) {
  EXPECT_TRUE(std::holds_alternative<UpdateAck>(
      read_json_text<UpdateResponse>(R"({"type":"ack","seen":[1]})").value()));
  // In the array form the tag comes first and the variant's own fields follow it.
  auto skip = read_json_text<UpdateResponse>(R"(["action","skip"])");
  ASSERT_TRUE(skip);
  EXPECT_EQ(std::get<UpdateAction>(*skip).action, UpdateChoice::Skip);
  // Errors found in the buffered members after the tag carry no position.
  EXPECT_EQ(error_of<UpdateResponse>(R"({"type":"action"})"), "missing field `action`");
  EXPECT_EQ(error_of<UpdateResponse>(R"({"type":"action","action":"skip","action":"install"})"),
            "duplicate field `action`");
  // The action comes before the tag here, so its value can be judged only once the type is known.
  EXPECT_EQ(error_of<UpdateResponse>(R"({"action":"later","type":"action"})"),
            "unknown variant `later`, expected `install` or `skip`");
  // The tag is checked while the text is still being read, so this error has a position: column 14
  // is the closing quote of "nack".
  EXPECT_EQ(error_of<UpdateResponse>(R"({"type":"nack"})"),
            "unknown variant `nack`, expected `ack` or `action` at line 1 column 14");
  // The text before the arrays is 18 characters long, so the 127th bracket stands at column 18 +
  // 127 = 145. With the enclosing object that makes 128 levels, one too many; 126 arrays make 127
  // levels and pass.
  const std::string deep = R"({"type":"ack","x":)" + nested_arrays(127) + "}";
  EXPECT_EQ(error_of<UpdateResponse>(deep), "recursion limit exceeded at line 1 column 145");
  EXPECT_EQ(error_of<UpdateResponse>(R"({"type":"ack","x":)" + nested_arrays(126) + "}"), "");
}

TEST(FrontEnd, GrpcClientEvents) {
  EXPECT_TRUE(
      std::holds_alternative<GrpcCancel>(read_json_text<GrpcClientEvent>(R"("Cancel")").value()));
  // A variant without a value can be written as a bare string or as a single key holding null.
  EXPECT_TRUE(std::holds_alternative<GrpcCommit>(
      read_json_text<GrpcClientEvent>(R"({"Commit":null})").value()));
  auto message = read_json_text<GrpcClientEvent>(R"({"Message":"hi"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<GrpcMessage>(*message).value, "hi");
  // The name is known but its value is absent, which is a different error from an unknown name and
  // has no position.
  EXPECT_EQ(error_of<GrpcClientEvent>(R"("Message")"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_of<GrpcClientEvent>(R"("Push")"),
            "unknown variant `Push`, expected one of `Message`, `Cancel`, `Commit` "
            "at line 1 column 6");
  EXPECT_EQ(error_of<GrpcClientEvent>("5"), "expected value at line 1 column 1");
}

TEST(FrontEnd, WrittenRecordsCarryEveryKeyInOrder) {
  EXPECT_EQ(codec::to_json_text(NavigateWorkspacePayload{"wk_1", std::nullopt}),
            R"({"workspaceId":"wk_1","environmentId":null})");
  AppInfo info;
  info.version = "1.0.0";
  info.name = "Quib";
  info.app_data_dir = "/d";
  // Going through a Json value sorts the keys by their bytes, while to_json_text on a record keeps
  // the declared order, as the payloads below show.
  EXPECT_EQ(write_json_text(codec::to_json_value(info)),
            R"({"appDataDir":"/d","appLogDir":"","cliVersion":null,"defaultProjectDir":"",)"
            R"("featureUpdater":true,"isDev":false,"name":"Quib","vendoredPluginDir":"",)"
            R"("version":"1.0.0"})");
  EXPECT_EQ(codec::to_json_text(UpdateAvailablePayload{"r", "2.0", true, {}}),
            R"({"replyEventId":"r","version":"2.0","downloaded":true,"install":"integrated"})");
  EXPECT_EQ(codec::to_json_text(PluginUpdatesAvailable{1, {{"a", "1", "2"}}}),
            R"({"updateCount":1,"plugins":[{"name":"a","currentVersion":"1",)"
            R"("latestVersion":"2"}]})");
  EXPECT_EQ(codec::to_json_text(FeedbackBody{"f", "t", "1.0", "windows"}),
            R"({"feature":"f","text":"t","appVersion":"1.0","os":"windows"})");
  EXPECT_EQ(write_json_text(Json::parse(R"({ "b" : [1, 2.5, null], "a": "\u00e9" })")),
            "{\"a\":\"\xC3\xA9\",\"b\":[1,2.5,null]}");
  // The explicit length is needed because the first byte is zero, and a plain C string would end
  // there.
  const std::string bytes("\x00\x09\x0a\x63\x64\xff", 6);
  const std::string text = ephemeral_response_text(models::HttpResponse{}, bytes);
  // The size must be computed exactly beforehand. The bytes 0, 9, 10, 99, 100 and 255 sit at the
  // edges of one, two and three digits, where a wrong count of digits would show.
  EXPECT_EQ(text.size(), text.capacity()) << "reserved at its final size";
  EXPECT_EQ(ephemeral_response_size(models::HttpResponse{}, bytes), text.size());
  Json sent = Json::parse(text);
  // Bytes are written as unsigned numbers, so 0xff becomes 255 and not -1.
  EXPECT_EQ(sent["body"], Json::parse("[0,9,10,99,100,255]"));
  EXPECT_EQ(sent["response"], codec::to_json_value(models::HttpResponse{}));
  EXPECT_EQ(Json::parse(ephemeral_response_text(models::HttpResponse{}, ""))["body"], Json::array());
}

}  // namespace
}  // namespace quib::commands
