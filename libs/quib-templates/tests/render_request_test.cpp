/*
 * Renders whole HTTP and gRPC requests against a small environment and checks both what is
 * rendered and what is deliberately left alone. Requests carry template tags in most places, and a
 * tag that would fail if rendered is planted wherever rendering must not happen, so a clean result
 * under the `fail` policy proves the field was skipped. FakeCallback records function calls, which
 * lets the tests check the order in which fields are rendered. The helpers below build the
 * environment and drive the asynchronous renderers to completion.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "quib/templates/log.hpp"

#include "quib/templates/render_request.hpp"
#include "test_support.hpp"

namespace quib::templates {
namespace {

using models::Environment;
using models::EnvironmentVariable;
using models::HttpRequest;
using models::HttpRequestHeader;
using models::HttpUrlParameter;
using test_support::Call;
using test_support::FakeCallback;
using test_support::run;

// Puts every pair into a single environment and returns it as a chain of one, so these tests never
// exercise precedence between environments.
std::vector<Environment> chain(std::vector<std::pair<std::string, std::string>> vars) {
  Environment env;
  for (auto& [name, value] : vars) env.variables.push_back(EnvironmentVariable{true, name, value, {}});
  return {env};
}

// Blocks until the coroutine has finished, so the references to `request` and `callback` stay
// valid for the whole rendering. The policy defaults to `fail`, which turns an unexpected
// rendering of a bad tag into a test failure.
std::expected<HttpRequest, TemplateError> render(const HttpRequest& request,
                                                 std::vector<Environment> environments,
                                                 TemplateCallback& callback,
                                                 RenderErrorPolicy policy = RenderErrorPolicy::fail) {
  return run(render_http_request(request, std::move(environments), callback, policy));
}

TEST(RenderRequest, RowsUrlAndPathPlaceholders) {
  HttpRequest request;
  // `method` is not defined in the chain below, so rendering this field would fail the whole
  // request.
  request.method = "${[ method ]}";
  request.url = "${[ base ]}/users/:id/posts?x=1";
  request.url_parameters = {
      HttpUrlParameter{true, ":id", "${[ id ]}", "p1"},
      HttpUrlParameter{false, "off", "${[ b64'!!' ]}", {}},  // disabled: never parsed
      HttpUrlParameter{true, "${[ empty ]}", "gone", {}},    // no name after rendering
      HttpUrlParameter{true, "q", "${[ id ]}", "p3"},
  };
  // The disabled header refers to an undefined variable: had it been rendered rather than dropped,
  // the `fail` policy would have returned an error.
  request.headers = {
      HttpRequestHeader{true, "A", "${[ id ]}", "h1"},
      HttpRequestHeader{false, "B", "${[ undefined ]}", {}},
      HttpRequestHeader{true, "${[ empty ]}", "c", {}},
  };
  FakeCallback callback;
  auto rendered = render(request, chain({{"base", "https://api"}, {"id", "a b"}, {"empty", ""}}),
                         callback);
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(rendered->method, "${[ method ]}");
  // The value "a b" is percent-encoded as it goes into the path, giving a%20b. The query already
  // in the URL stays, and the enabled row `q` is not appended to it.
  EXPECT_EQ(rendered->url, "https://api/users/a%20b/posts?x=1");
  // One of four rows is left: `:id` was used up by the path, `off` is disabled and the third has
  // an empty name. The value of `q` keeps its plain space, since encoding applies to the path
  // placeholder only.
  EXPECT_EQ(rendered->url_parameters, (std::vector<HttpUrlParameter>{{true, "q", "a b", "p3"}}));
  // Unlike a URL parameter, a header whose name renders to nothing is kept.
  EXPECT_EQ(rendered->headers, (std::vector<HttpRequestHeader>{{true, "A", "a b", "h1"},
                                                                {true, "", "c", {}}}));
}

TEST(RenderRequest, PlaceholdersThatMatchNothingStayAndRepeatsAreAllFilled) {
  HttpRequest request;
  // `:id` is a prefix of `:idx`, so a plain text replacement would wrongly yield "/users/7x".
  request.url = "/users/:idx";
  request.url_parameters = {HttpUrlParameter{true, ":id", "7", {}}};
  FakeCallback callback;
  auto unmatched = render(request, {}, callback);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->url, "/users/:idx");
  // A row that filled no placeholder remains an ordinary parameter; only a row that was used in
  // the path is removed, as the second half shows.
  EXPECT_EQ(unmatched->url_parameters.size(), 1u);

  request.url = "/:id/x/:id";
  auto both = render(request, {}, callback);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->url, "/7/x/7");
  EXPECT_TRUE(both->url_parameters.empty());
}

// Each case gives `disabled` a different JSON value and checks which way it is decided. Disabled
// authentication collapses to the single entry `disabled: true`, and its other entries are not
// rendered at all.
TEST(RenderRequest, AuthenticationDisabled) {
  struct Case {
    std::string_view name;
    // A string is decided by its text: rendering to nothing means disabled, while "no" and "false"
    // do not. A template that fails counts as disabled instead of failing the request, even under
    // the `fail` policy. The number 1 and an object leave authentication enabled.
    Json disabled;  // null: no entry
    bool expect_disabled;
  } cases[] = {
      {"absent", nullptr, false},
      {"true", true, true},
      {"false", false, false},
      {"number 1", 1, false},
      {"template to empty", "${[ empty ]}", true},
      {"template that fails", "${[ undefined ]}", true},
      {"template to no", "${[ no ]}", false},
      {"template to false", "false", false},
      {"object", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.authentication = {{"token", "${[ secret() ]}"}, {"user", "${[ no ]}"}};
    if (!c.disabled.is_null()) request.authentication["disabled"] = c.disabled;
    // Made anew for each case, so the call counts below start from zero.
    FakeCallback callback([](const Call&) { return std::string("s3cr3t"); });
    auto rendered = render(request, chain({{"empty", ""}, {"no", "no"}}), callback);
    ASSERT_TRUE(rendered) << rendered.error().message();
    if (c.expect_disabled) {
      EXPECT_EQ(rendered->authentication, (models::AuthenticationMap{{"disabled", true}}));
      // No call means the secret was not fetched for authentication that will not be used.
      EXPECT_TRUE(callback.calls.empty());
    } else {
      models::AuthenticationMap expected{{"token", "s3cr3t"}, {"user", "no"}};
      // Whatever form the entry had, it comes out as the boolean false; an absent entry is not
      // added.
      if (!c.disabled.is_null()) expected["disabled"] = false;
      EXPECT_EQ(rendered->authentication, expected);
      EXPECT_EQ(callback.calls.size(), 1u);
    }
  }
}

TEST(RenderRequest, TemplatedDisabledDecisionIsLogged) {
  std::ostringstream stream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
  // The pattern prints the logger's name and the message without a time or level, so the output
  // can be compared exactly.
  sink->set_pattern("[%n] %v");
  request_render_log().sinks().push_back(sink);
  HttpRequest request;
  request.authentication = {{"disabled", "${[ empty ]}"}};
  FakeCallback callback;
  auto rendered = render(request, chain({{"empty", ""}}), callback);
  // Removed before the assertions: a failing ASSERT_TRUE returns from the test at once, and the
  // logger would then keep a sink that writes to a destroyed stream.
  request_render_log().sinks().pop_back();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(stream.str(),
            "[quib_models::render] Rendering authentication.disabled as a template: true from "
            "\"${[ empty ]}\"\n");
}

// Rows are dropped only under the key `form` and only when `enabled` is the boolean false. The row
// without `enabled` and the one with the string "false" both stay, and the same array under `list`
// is untouched.
TEST(RenderRequest, BodyFormLosesDisabledRowsOnly) {
  HttpRequest request;
  request.body = {
      {"form", Json::parse(R"([{"enabled":false,"name":"a"},{"name":"${[ n ]}"},
                               {"enabled":"false","name":"c"}])")},
      {"list", Json::parse(R"([{"enabled":false,"name":"a"}])")},
      {"${[ n ]}", 5},
  };
  FakeCallback callback;
  auto rendered = render(request, chain({{"n", "b"}}), callback);
  ASSERT_TRUE(rendered) << rendered.error().message();
  const std::map<std::string, Json> expected{
      {"form", Json::parse(R"([{"name":"b"},{"enabled":"false","name":"c"}])")},
      {"list", Json::parse(R"([{"enabled":false,"name":"a"}])")},
      {"${[ n ]}", 5},  // the body's own keys are not rendered
  };
  EXPECT_EQ(rendered->body, expected);
}

TEST(RenderRequest, RendersInFieldOrderAndAFailureReturnsNothing) {
  HttpRequest request;
  request.url_parameters = {HttpUrlParameter{true, "p", "${[ f(n='param') ]}", {}}};
  request.headers = {HttpRequestHeader{true, "h", "${[ f(n='header') ]}", {}}};
  request.body = {{"text", "${[ f(n='body') ]}"}};
  request.authentication = {{"token", "${[ f(n='auth') ]}"}};
  // The call comes before the missing variable, so it still runs and is recorded before the
  // rendering fails.
  request.url = "${[ f(n='url') ]}/${[ missing ]}";
  FakeCallback callback([](const Call&) { return std::string("v"); });
  auto failed = render(request, {}, callback);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Render Error: Variable \"missing\" is not defined in active environment");
  // Each call names its field in `n`, so the recorded arguments spell out the order. This is
  // checked before the second rendering, which adds its calls to the same list.
  std::vector<std::string> order;
  for (const auto& call : callback.calls) order.push_back(call.args.at("n").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"param", "header", "body", "auth", "url"}));

  auto empty = render(request, {}, callback, RenderErrorPolicy::empty);
  ASSERT_TRUE(empty);
  // Under `empty` only the failing tag vanishes: "v" from the call, then the slash, then nothing.
  EXPECT_EQ(empty->url, "v/");
}

TEST(RenderGrpcRequest, MetadataAuthenticationAndUrlInThatOrderTheRestUnchanged) {
  models::GrpcRequest request;
  request.metadata = {
      HttpRequestHeader{true, "a", "${[ x ]}", "m1"},
      HttpRequestHeader{false, "off", "${[ undefined ]}", "m2"},
      HttpRequestHeader{true, "${[ f(n='name') ]}", "${[ f(n='value') ]}", {}},
  };
  request.authentication = {{"disabled", false}, {"token", Json::array({"${[ f(n='auth') ]}", 3})}};
  request.url = "${[ f(n='url') ]}:50051";
  request.message = "{\"id\": \"${[ x ]}\"}";
  request.service = "${[ x ]}";
  request.method = "${[ x ]}";
  // Echoing the argument `n` makes each rendered text show which call produced it.
  FakeCallback callback([](const Call& call) { return call.args.at("n").get<std::string>(); });
  auto rendered = run(render_grpc_request(request, chain({{"x", "1"}}), callback, RenderErrorPolicy::fail));
  ASSERT_TRUE(rendered) << rendered.error().message();
  // The disabled row is gone although its variable is undefined, and the third row had its name
  // and its value rendered, in that order.
  EXPECT_EQ(rendered->metadata, (std::vector<HttpRequestHeader>{{true, "a", "1", "m1"}, {true, "name", "value", {}}}));
  // Strings inside arrays are rendered too, while the number 3 passes through unchanged.
  EXPECT_EQ(rendered->authentication, (models::AuthenticationMap{{"disabled", false}, {"token", Json::array({"auth", 3})}}));
  EXPECT_EQ(rendered->url, "url:50051");
  // These three fields contain tags with a defined variable, so rendering them would have changed
  // them to "1".
  EXPECT_EQ(rendered->message, request.message);
  EXPECT_EQ(rendered->service, request.service);
  EXPECT_EQ(rendered->method, request.method);
  std::vector<std::string> order;
  for (const auto& call : callback.calls) order.push_back(call.args.at("n").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"name", "value", "auth", "url"}));

  // A failing second row fails the whole rendering, though the URL is plain text.
  request.metadata[1].enabled = true;
  request.url = "http://plain";
  auto failed = run(render_grpc_request(request, chain({{"x", "1"}}), callback, RenderErrorPolicy::fail));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Render Error: Variable \"undefined\" is not defined in active environment");

  auto text = run(render_template_string("${[ x ]}/${[ x ]}", chain({{"x", "2"}}), callback, RenderErrorPolicy::fail));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "2/2");
}

}  // namespace
}  // namespace quib::templates
