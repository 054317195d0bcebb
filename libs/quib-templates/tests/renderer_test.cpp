/*
 * Checks the template renderer itself: text with tags goes in, and rendered text or an error comes
 * out, depending on the error policy. Variables may hold further tags and are rendered
 * recursively, while the text returned by a function is final. Arguments are rendered before the
 * call that takes them, and the recorded calls of FakeCallback make that order visible. Where a
 * failure is replaced by empty text, the warning is read through a temporary sink on the
 * renderer's logger.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "quib/templates/log.hpp"
#include "quib/templates/parser.hpp"
#include "quib/templates/renderer.hpp"
#include "test_support.hpp"

namespace quib::templates {
namespace {

using test_support::Call;
using test_support::FakeCallback;
using test_support::run;

// For tests that inspect the calls or choose the answers. The caller keeps ownership of
// `callback`, which can be reused and then collects the calls of several renderings.
std::expected<std::string, TemplateError> render(std::string text, const VariableMap& vars,
                                                 RenderErrorPolicy policy,
                                                 TemplateCallback& callback) {
  return run(render_template(std::move(text), vars, callback, policy));
}

// For tests that don't look at function calls; its callback lives only as long as this rendering.
std::expected<std::string, TemplateError> render(std::string text, const VariableMap& vars = {},
                                                 RenderErrorPolicy policy = RenderErrorPolicy::fail) {
  FakeCallback callback;
  return render(std::move(text), vars, policy, callback);
}

// Captures the renderer's warnings for one test.
class CapturedWarnings {
 public:
  // Adds a sink to the logger the renderer writes to, so the object must exist before the
  // rendering whose messages are wanted.
  CapturedWarnings() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%v");
    renderer_log().sinks().push_back(sink_);
  }
  // Takes off the last sink, which is this object's own only if sinks added later are already
  // gone. Nested captures therefore have to end in reverse order, as scopes do.
  ~CapturedWarnings() { renderer_log().sinks().pop_back(); }
  std::string text() const { return stream_.str(); }

 private:
  // Must stay declared before `sink_`: members are initialized in declaration order, and the sink
  // keeps a reference to this stream.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A backslash before a tag makes it literal and is itself removed, whereas a pair of backslashes
// elsewhere and bytes that are not UTF-8 pass through unchanged. `null` renders to nothing. A
// string literal inside a tag is a template too: 'x${[ name ]}' gives "xWorld".
TEST(Renderer, LiteralsVariablesAndNesting) {
  const VariableMap vars{{"inner", "b"}, {"outer", "a${[ inner ]}c"}, {"name", "World"}};
  struct Case {
    std::string_view text;
    std::string_view rendered;
  } cases[] = {
      {"", ""},
      {"no tags here", "no tags here"},
      {"not UTF-8 \xff\xed\xb2\x80, a \\\\ pair", "not UTF-8 \xff\xed\xb2\x80, a \\\\ pair"},
      {"\\${[ name ]} ${[ name ]}", "${[ name ]} World"},
      {"${[ true ]}|${[ false ]}|${[ null ]}|", "true|false||"},
      {"Hello ${[ name ]}!", "Hello World!"},
      {"${[ outer ]}", "abc"},
      {"${[ 'x${[ name ]}' ]}", "xWorld"},
      {"${[ b64'JHtbIG5hbWUgXX0' ]}", "World"},  // "${[ name ]}" as base64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rendered = render(std::string(c.text), vars);
    ASSERT_TRUE(rendered) << rendered.error().message();
    EXPECT_EQ(*rendered, c.rendered);
  }
}

TEST(Renderer, SelfReferenceStopsAtTheDepthLimit) {
  // Each expansion adds one x and then refers to `a` again, so the length of the output counts the
  // expansions made before the limit was reached.
  const VariableMap vars{{"a", "x${[ a ]}"}};
  {
    // The inner block takes the sink off again before the second rendering.
    CapturedWarnings warnings;
    auto rendered = render("${[ a ]}", vars, RenderErrorPolicy::empty);
    ASSERT_TRUE(rendered);
    // After 23 expansions the next one is refused and becomes empty text, which keeps the x's
    // already produced. A single warning is logged, not one for each level.
    EXPECT_EQ(*rendered, std::string(23, 'x'));
    EXPECT_EQ(warnings.text(),
              "Error rendering string: Render Error: Max recursion depth exceeded\n");
  }
  auto failed = render("${[ a ]}", vars, RenderErrorPolicy::fail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TemplateErrorKind::RenderStackExceededError);
  EXPECT_EQ(failed.error().message(), "Render Error: Max recursion depth exceeded");
}

TEST(Renderer, UndefinedVariable) {
  auto failed = render("http://${[ host ]}/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Render Error: Variable \"host\" is not defined in active environment");

  CapturedWarnings warnings;
  auto empty = render("http://${[ host ]}/x", {}, RenderErrorPolicy::empty);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "http:///x");
  EXPECT_NE(warnings.text().find("Variable \"host\" is not defined"), std::string::npos);
}

TEST(Renderer, FunctionArgumentsArriveAsJson) {
  // `v` is defined for this rendering, so a second pass over the returned text would be noticed:
  // it would give "ok value".
  FakeCallback callback([](const Call&) { return std::string("ok ${[ v ]}"); });
  auto rendered = render("${[ f(a=true, b=null, c='x', d=v) ]}", {{"v", "value"}},
                         RenderErrorPolicy::fail, callback);
  ASSERT_TRUE(rendered) << rendered.error().message();
  // The function's text is its value: a tag inside it (a response's body, a secret) stays text
  // and can call nothing.
  EXPECT_EQ(*rendered, "ok ${[ v ]}");
  ASSERT_EQ(callback.calls.size(), 1u);
  EXPECT_EQ(callback.calls[0].fn, "f");
  // Literals keep their JSON types, so `true` and `null` don't turn into strings; a variable
  // arrives as its rendered text.
  const FunctionArgs expected{{"a", true}, {"b", nullptr}, {"c", "x"}, {"d", "value"}};
  EXPECT_EQ(callback.calls[0].args, expected);
}

TEST(Renderer, FunctionCallsRunInDocumentOrderAndRepeatedArgumentsKeepTheLast) {
  // Each function returns its own name, so an argument's value tells which call made it.
  FakeCallback callback([](const Call& call) { return call.fn; });
  auto rendered = render("${[ a(x=b(y='1')) ]}-${[ c(z='1', z=d()) ]}", {},
                         RenderErrorPolicy::fail, callback);
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(*rendered, "a-c");
  std::vector<std::string> order;
  for (const auto& call : callback.calls) order.push_back(call.fn);
  // An inner call runs before the call it is an argument of: `b` before `a`, then `d` before `c`.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "d", "c"}));
  // `z` is first '1' and then the result of `d()`, and the later value replaces the earlier one.
  EXPECT_EQ(callback.calls[3].args, (FunctionArgs{{"z", "d"}}));
}

TEST(Renderer, FailingArgumentSkipsTheCall) {
  FakeCallback callback;
  auto failed = render("${[ f(a=missing) ]}", {}, RenderErrorPolicy::fail, callback);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TemplateErrorKind::VariableNotFound);
  EXPECT_TRUE(callback.calls.empty());

  // Even under `empty` the function isn't called with a blank in place of the missing variable;
  // the whole tag becomes empty instead.
  auto empty = render("<${[ f(a=missing) ]}>", {}, RenderErrorPolicy::empty, callback);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "<>");
  EXPECT_TRUE(callback.calls.empty());
}

// An error returned by the function is treated like an undefined variable: it ends the rendering
// under `fail` and empties just its tag under `empty`.
TEST(Renderer, CallbackErrorsFollowThePolicy) {
  FakeCallback callback(
      [](const Call&) { return std::unexpected(TemplateError::render_error("boom")); });
  auto failed = render("a${[ f() ]}b", {}, RenderErrorPolicy::fail, callback);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Render Error: boom");
  auto empty = render("a${[ f() ]}b", {}, RenderErrorPolicy::empty, callback);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "ab");
}

// An argument past the depth limit reaches the function empty under `empty`.
TEST(Renderer, ArgumentPastTheDepthLimit) {
  const VariableMap vars{{"a", "x${[ a ]}"}};
  FakeCallback callback([](const Call&) { return std::string("called"); });
  auto empty = render("${[ f(v=a) ]}", vars, RenderErrorPolicy::empty, callback);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "called");
  // The call is made here, in contrast to an argument with an undefined variable, because the
  // limit is hit deeper down, inside the value of `a`.
  ASSERT_EQ(callback.calls.size(), 1u);
  const auto& value = callback.calls[0].args.at("v").get_ref<const std::string&>();
  // Compares with a string of the same length, so the test requires x's only and doesn't fix how
  // many there are.
  EXPECT_EQ(value, std::string(value.size(), 'x'));

  auto failed = render("${[ f(v=a) ]}", vars, RenderErrorPolicy::fail, callback);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Render Error: Max recursion depth exceeded");
}

// `!!` is not valid base64, so the text cannot be parsed. With no parsed tokens there is no single
// tag to leave empty, which is why `empty` doesn't help here.
TEST(Renderer, TopLevelParseFailureFailsUnderBothPolicies) {
  for (const auto policy : {RenderErrorPolicy::fail, RenderErrorPolicy::empty}) {
    auto failed = render("${[ b64'!!' ]}", {}, policy);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Render Error: Failed to decode string !!");
  }
  // As a variable's value it fails only the tag that refers to it.
  const VariableMap vars{{"bad", "${[ b64'!!' ]}"}};
  EXPECT_FALSE(render("a${[ bad ]}", vars, RenderErrorPolicy::fail));
  auto empty = render("a${[ bad ]}b", vars, RenderErrorPolicy::empty);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "ab");
}

// Nested calls and long argument lists end in a render error, never in a stack overflow.
TEST(Renderer, DeeplyNestedInputEndsInARenderError) {
  // A depth of 2 gives "${[ f(a=f(a=x)) ]}".
  const auto nested = [](std::size_t depth) {
    std::string text = "${[ ";
    for (std::size_t i = 0; i < depth; ++i) text += "f(a=";
    return text + "x" + std::string(depth, ')') + " ]}";
  };
  FakeCallback callback;
  // The parser refuses this depth, and being a parse failure of the top-level text it is returned
  // despite the `empty` policy.
  auto parse_limit = render(nested(100'000), {{"x", "1"}}, RenderErrorPolicy::empty, callback);
  ASSERT_FALSE(parse_limit);
  EXPECT_EQ(parse_limit.error().message(),
            "Render Error: Function calls nested deeper than 100 levels");

  // Nesting that the parser still accepts runs into the renderer's own depth limit instead.
  auto depth_limit = render(nested(kMaxCallNesting), {{"x", "1"}}, RenderErrorPolicy::fail, callback);
  ASSERT_FALSE(depth_limit);
  EXPECT_EQ(depth_limit.error().message(), "Render Error: Max recursion depth exceeded");
  // Arguments come first, so the limit is reached on the way down, before even one call could be
  // made.
  EXPECT_TRUE(callback.calls.empty());

  // A long flat list adds no depth, so 100,001 arguments render normally. The repeated `a`
  // collapses to one entry, leaving two.
  std::string many = "${[ f(";
  for (int i = 0; i < 100'000; ++i) many += "a='x', ";
  many += "b=x) ]}";
  auto long_list = render(many, {{"x", "1"}}, RenderErrorPolicy::fail, callback);
  ASSERT_TRUE(long_list) << long_list.error().message();
  ASSERT_EQ(callback.calls.size(), 1u);
  EXPECT_EQ(callback.calls[0].args, (FunctionArgs{{"a", "x"}, {"b", "1"}}));
}

TEST(Renderer, JsonValueRendersKeysAndStringsOnly) {
  const VariableMap vars{{"k", "key"}, {"v", "value"}};
  FakeCallback callback;
  // Has tags in a key, in a list and in a plain member, next to numbers, a boolean and a null that
  // must come out as they went in.
  const Json input = Json::parse(
      R"({"${[ k ]}":1,"list":["${[ v ]}",2.5,true,null,{"n":-3}],"s":"${[ v ]}"})");
  auto rendered = run(render_json_value(input, vars, callback, RenderErrorPolicy::fail));
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(*rendered, Json::parse(
      R"({"key":1,"list":["value",2.5,true,null,{"n":-3}],"s":"value"})"));

  // Keys rendering alike: the member taken later (in key order) wins.
  const Json clash = Json::parse(R"({"${[ k ]}":1,"key":2})");
  auto merged = run(render_json_value(clash, vars, callback, RenderErrorPolicy::fail));
  ASSERT_TRUE(merged);
  // "$" sorts before "k", so the tagged key writes 1 first and the literal `key` then overwrites
  // it with 2.
  EXPECT_EQ(*merged, Json::parse(R"({"key":2})"));

  // One failing element fails the whole value; the 1 before it isn't returned as a partial result.
  auto failed =
      run(render_json_value(Json::parse(R"([1,"${[ nope ]}"])"), vars, callback,
                            RenderErrorPolicy::fail));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TemplateErrorKind::VariableNotFound);
}

}  // namespace
}  // namespace quib::templates
