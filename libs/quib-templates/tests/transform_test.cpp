/*
 * Checks that a transform offers the string arguments of function calls to the host, puts the
 * answers in their place and leaves other tokens as they were.
 */
#include <gtest/gtest.h>

#include "quib/templates/parser.hpp"
#include "quib/templates/transform.hpp"
#include "test_support.hpp"

namespace quib::templates {
namespace {

using test_support::FakeCallback;

// ASSERT_TRUE can't be used in a function that returns a value, so a parse failure is recorded and
// empty tokens are returned.
Tokens parsed(std::string_view text) {
  auto tokens = parse_template(text);
  EXPECT_TRUE(tokens);
  return tokens ? *tokens : Tokens{};
}

TEST(Transform, OffersStringArgumentsDepthFirst) {
  FakeCallback callback;
  auto out = transform_tokens(parsed("a ${[ f(a='x', b=g(c='y', e=''), d=v, n=null) ]} ${[ 'text' ]}"),
                              callback);
  ASSERT_TRUE(out);
  // Variables, `null` and the text tag outside a call aren't offered, but an empty string is.
  EXPECT_EQ(callback.transformed, (std::vector<std::string>{"f,a,x", "g,c,y", "g,e,"}));
  EXPECT_EQ(out->to_string(), "a ${[ f(a='<x>', b=g(c='<y>', e='<>'), d=v) ]} ${[ 'text' ]}");
}

TEST(Transform, WithoutCallsTheHostIsNeverAsked) {
  FakeCallback callback;
  const Tokens tokens = parsed("x ${[ v ]} ${[ true ]} ${[ 'lit' ]}");
  auto out = transform_tokens(tokens, callback);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, tokens);
  EXPECT_TRUE(callback.transformed.empty());
}

TEST(Transform, HostFailureEndsTheTransform) {
  FakeCallback callback;
  // The first argument is transformed, yet the second one's error replaces the whole result.
  callback.fail_transform_at = 2;
  auto out = transform_tokens(parsed("${[ f(a='x', b='y') ]}"), callback);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Render Error: no key");
}

}  // namespace
}  // namespace quib::templates
