// Rendering a WebSocket request: which fields are rendered, in which order template functions
// run, and what a failure gives. The row and authentication rules themselves are the template
// engine's, tested there.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "quib/ws/log.hpp"
#include "quib/ws/render.hpp"
#include "test_support.hpp"

namespace quib::ws {
namespace {

using models::HttpRequestHeader;
using models::HttpUrlParameter;
using models::WebsocketRequest;
using templates::test_support::Call;
using templates::test_support::FakeCallback;

// Gives a list of one environment holding a single variable whose flag is true, so `${[ host ]}`
// resolves while other variable names stay undefined.
std::vector<models::Environment> chain(std::string name, std::string value) {
  models::Environment environment;
  environment.variables.push_back({true, std::move(name), std::move(value), {}});
  return {environment};
}

// Renders with the `fail` policy, so an undefined variable comes back in the error side of the
// result, which the failure test below relies on.
std::expected<WebsocketRequest, Error> render(const WebsocketRequest& request,
                                              templates::TemplateCallback& callback) {
  return templates::test_support::run(render_websocket_request(
      chain("host", "example.test"), request, callback, templates::RenderErrorPolicy::fail));
}

// Each template function has its own name, so the recorded calls tell which field was rendered
// when. `never()` stands only in rows whose flag is false: seeing it among the calls would mean
// that a disabled row was rendered. `host` is a variable and records no call.
WebsocketRequest templated_request() {
  WebsocketRequest request;
  request.name = "${[ host ]}";
  request.description = "${[ host ]}";
  request.authentication_type = "${[ host ]}";
  request.url = "ws://${[ host ]}/${[ u() ]}";
  request.message = "{\"to\": \"${[ m() ]}\"}";
  request.url_parameters = {HttpUrlParameter{true, "a", "${[ p() ]}", "p1"},
                            HttpUrlParameter{false, "off", "${[ never() ]}", "p2"}};
  request.headers = {HttpRequestHeader{true, "X-${[ host ]}", "${[ h() ]}", "h1"},
                     HttpRequestHeader{false, "Off", "${[ never() ]}", "h2"}};
  // `disabled` is a plain boolean false here, not a template, so the token beside it is still
  // rendered.
  request.authentication = {{"token", "${[ a() ]}"}, {"disabled", false}};
  return request;
}

TEST(WsRender, RendersTheWireFieldsInOrderAndCopiesTheRest) {
  // Answers each call with the function's name and "!", so `${[ p() ]}` becomes "p!" and a value
  // can be traced back to its field.
  FakeCallback callback([](const Call& call) { return call.fn + "!"; });
  const WebsocketRequest request = templated_request();
  auto rendered = render(request, callback);
  ASSERT_TRUE(rendered) << rendered.error().message();

  std::vector<std::string> order;
  for (const Call& call : callback.calls) order.push_back(call.fn);
  // Parameters, headers and authentication come before the URL and the message, although
  // `templated_request` assigns the URL and message first. The exact list also proves that `never`
  // was not called.
  EXPECT_EQ(order, (std::vector<std::string>{"p", "h", "a", "u", "m"}));
  EXPECT_EQ(rendered->url_parameters, (std::vector<HttpUrlParameter>{{true, "a", "p!", "p1"}}));
  EXPECT_EQ(rendered->headers,
            (std::vector<HttpRequestHeader>{{true, "X-example.test", "h!", "h1"}}));
  EXPECT_EQ(rendered->authentication, (models::AuthenticationMap{{"disabled", false}, {"token", "a!"}}));
  EXPECT_EQ(rendered->url, "ws://example.test/u!");
  EXPECT_EQ(rendered->message, "{\"to\": \"m!\"}");
  // Neither rendered nor checked here: the connect chooses the scheme.
  EXPECT_EQ(rendered->authentication_type, request.authentication_type);
  EXPECT_EQ(rendered->name, request.name);
  EXPECT_EQ(rendered->description, request.description);
}

// The message is the last field rendered, so the functions of the earlier fields have to succeed
// for the error to name `missing`.
TEST(WsRender, AFailingMessageFailsTheWholeRender) {
  WebsocketRequest request = templated_request();
  request.message = "${[ missing ]}";
  FakeCallback callback;
  auto rendered = render(request, callback);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().kind(), ErrorKind::TemplateError);
  EXPECT_EQ(rendered.error().message(),
            "Render Error: Variable \"missing\" is not defined in active environment");
  EXPECT_EQ(rendered.error().debug(), "TemplateError(VariableNotFound(\"missing\"))");
}

// An undefined variable in `disabled` does not fail the render even under the `fail` policy: it
// counts as true, and the token is dropped from the result.
TEST(WsRender, ADisabledTemplateIsDecidedOnTheWebSocketTarget) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  // Leaves out time and level, which change between runs or settings, so the whole line can be
  // compared.
  sink->set_pattern("[%n] %v");
  render_log().sinks().push_back(sink);
  WebsocketRequest request = templated_request();
  request.authentication["disabled"] = "${[ nothing ]}";
  FakeCallback callback;
  auto rendered = render(request, callback);
  // Removed before the first ASSERT, which returns from the test on failure and would leave the
  // sink on the shared logger. `pop_back` takes off the last sink, so nothing else may be added in
  // between.
  render_log().sinks().pop_back();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->authentication, (models::AuthenticationMap{{"disabled", true}}));
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[quib_ws::render] Rendering authentication.disabled as a template: true from "
            "\"${[ nothing ]}\"\n");
}

}  // namespace
}  // namespace quib::ws
