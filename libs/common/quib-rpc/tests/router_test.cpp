// The table's lookup and registration, the reading of each entry's request record, and dispatch
// through a real io_context.
#include "quib/rpc/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quib::rpc {

struct Caller {
  std::string label;
};
using Router = RpcRouter<Caller>;

// A request record of the test's own, with one required and one optional field.
struct Greeting {
  std::string name;
  std::optional<int> times;
};
const codec::RecordSchema<Greeting>& record_schema(const Greeting*) {
  static const codec::Field<Greeting> fields[] = {
      codec::field<&Greeting::name>("name").required(),
      codec::field<&Greeting::times>("times").optional(),
  };
  static const codec::RecordSchema schema{"Greeting", fields};
  return schema;
}

namespace {

using codec::Json;

Router::Future echo(Caller caller, Json payload) { co_return caller.label + ":" + payload.dump(); }
Router::Future other(Caller, Json) { co_return "\"other\""; }
Router::Future failing(Caller, Json) { co_return std::unexpected(std::string("boom")); }
Router::Future greet(Caller caller, Greeting request) {
  co_return caller.label + ":" + request.name + "x" + std::to_string(request.times.value_or(1));
}

Outcome await(Router::Future future) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(future), boost::asio::use_future);
  context.run();
  return result.get();
}

Outcome run(const Router& router, std::string name, Json payload) {
  return await(router.dispatch(std::move(name), Caller{"main_0"}, std::move(payload)));
}

// The same payload as the text it came in, kept alive by its owner as the IPC server keeps its
// message.
Outcome run_text(const Router& router, std::string name, std::string_view text) {
  auto owner = std::make_shared<const std::string>(text);
  return await(router.dispatch(std::move(name), Caller{"main_0"}, JsonText{owner, *owner}));
}

TEST(RpcRouter, FindsExactNamesOnly) {
  Router router;
  router.add<Json>("cmd_metadata", echo);
  router.add<Json>("models_get_settings", other);
  EXPECT_EQ(router.size(), 2u);
  const Router::Command* found = router.find("cmd_metadata");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(await((*found)(Caller{"w"}, 1)), Outcome("w:1"));
  for (std::string_view miss : {"CMD_METADATA", " cmd_metadata", "cmd_metadata ", "cmd_meta", ""}) {
    SCOPED_TRACE(std::string(miss));
    EXPECT_EQ(router.find(miss), nullptr);
  }
}

// Help texts read a command's fields from the table its entry reads the payload with.
TEST(RpcRouter, AnEntryShowsItsRequestTable) {
  Router router;
  router.add<Greeting>("greet", greet);
  router.add<Json>("echo", echo);
  EXPECT_EQ(router.find("greet")->request_schema(), &codec::schema_of<Greeting>());
  EXPECT_EQ(router.find("echo")->request_schema(), nullptr);
}

TEST(RpcRouter, RegisteringANameTwiceKeepsOneEntryTheLaterHandler) {
  Router router;
  router.add<Json>("a", echo);
  router.add<Json>("b", other);
  router.add<Json>("a", failing);
  EXPECT_EQ(router.size(), 2u);
  EXPECT_EQ(run(router, "a", nullptr), Outcome(std::unexpected("boom")));
  EXPECT_EQ(router.names(), (std::vector<std::string>{"a", "b"}));
}

TEST(RpcRouter, DispatchPassesWindowAndPayloadUnchanged) {
  Router router;
  router.add<Json>("echo", echo);
  router.add<Json>("fail", failing);
  for (const char* payload : {"null", "1.5", "\"x\"", "[1,2]", "{\"a\":{}}"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(run(router, "echo", Json::parse(payload)),
              Outcome("main_0:" + std::string(payload)));
  }
  EXPECT_EQ(run(router, "fail", nullptr), Outcome(std::unexpected("boom")));
  EXPECT_EQ(run(router, "nope", nullptr), Outcome(std::unexpected("unknown command: nope")));
  EXPECT_EQ(run(router, "", nullptr), Outcome(std::unexpected("unknown command: ")));
}

TEST(RpcRouter, ATypedBodyGetsItsRecordAndAPayloadThatDoesNotReadAnswersTheCodecText) {
  Router router;
  router.add<Greeting>("greet", greet);
  struct Case {
    const char* payload;
    Outcome outcome;
  };
  const Case cases[] = {
      {R"({"name":"ann","times":3})", "main_0:annx3"},
      {R"({"name":"ann","other":true})", "main_0:annx1"},
      {R"(["bo",null])", "main_0:box1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(run(router, "greet", Json::parse(c.payload)), c.outcome);
  }
  for (const char* payload : {"{}", "null", R"({"name":1})", R"({"name":"a","times":"3"})", "[]"}) {
    SCOPED_TRACE(payload);
    const Json params = Json::parse(payload);
    auto expected = codec::from_json_value<Greeting>(params);
    ASSERT_FALSE(expected);
    EXPECT_EQ(run(router, "greet", params), Outcome(std::unexpected(expected.error().message())));
  }
  EXPECT_EQ(run(router, "greet", Json::object()),
            Outcome(std::unexpected("missing field `name`")));
}

// A payload given as text is read from the text, and answers exactly as the same payload given
// as a value: where the text reader would differ (a repeated key, an error's position), the
// value reader has the last word.
TEST(RpcRouter, APayloadGivenAsTextAnswersAsItsValue) {
  Router router;
  router.add<Greeting>("greet", greet);
  router.add<Json>("echo", echo);
  for (const char* payload : {R"({"name":"ann","times":3})", R"({"name":"ann","other":[{}]})", R"(["bo",null])",
                              R"({"name":"a","name":"b"})", R"({"times":2,"name":"é"})", "{}", "null",
                              R"({"name":1})", R"({"name":"a","times":"3"})", "[]", R"({"name":"a","times":1.5})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(run_text(router, "greet", payload), run(router, "greet", Json::parse(payload)));
  }
  for (const char* payload : {"null", "1.5", "\"x\"", R"({"b":1,"a":{}})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(run_text(router, "echo", payload), run(router, "echo", Json::parse(payload)));
  }
  EXPECT_EQ(run_text(router, "nope", "{}"), Outcome(std::unexpected("unknown command: nope")));
}

// An entry's refusal, asked without running it, is the error the call answers, and none for a
// payload that reads.
TEST(RpcRouter, ARefusalIsTheCallsOwnErrorWithoutRunningIt) {
  Router router;
  router.add<Greeting>("greet", greet);
  const auto* entry = router.find("greet");
  ASSERT_NE(entry, nullptr);
  for (const char* payload : {R"({"name":"ann","times":3})", R"(["bo",null])", R"({"name":"a","name":"b"})", "{}",
                              "null", R"({"name":1})", R"({"name":"a","times":"3"})", "not json"}) {
    SCOPED_TRACE(payload);
    const Outcome called = run_text(router, "greet", payload);
    const std::optional<std::string> refused = entry->refusal(payload);
    EXPECT_EQ(refused.has_value(), !called.has_value());
    if (refused && !called) {
      EXPECT_EQ(*refused, called.error());
    }
  }
}

}  // namespace
}  // namespace quib::rpc
