/*
 * Table-driven checks of `apply_path_placeholders`, which swaps `:name` parts of a URL for encoded
 * parameter values and hands back the parameters it did not use. Its encoder, `encode_path_value`,
 * is also tested alone, byte class by byte class. The last two tests pin the rows of
 * `default_workspace_headers`, both as records and as JSON text. No test depends on another or on
 * a required order; the shared `kId` is constant.
 */
#include "quib/models/url_placeholders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/models/default_headers.hpp"

namespace quib::models {
namespace {

// Builds a row that is enabled and has no id unless told otherwise, so a table row spells out just
// what matters to it. The braces fill the aggregate by position: enabled, name, value, id.
HttpUrlParameter param(std::string name, std::string value, bool enabled = true,
                       std::optional<std::string> id = std::nullopt) {
  return {enabled, std::move(name), std::move(value), std::move(id)};
}

// The parameter's name carries the colon itself; a row named plain `limit` is never taken for a
// placeholder.
const HttpUrlParameter kId = param(":id", "42");

// A placeholder starts right after a slash and must be followed by `/`, `?`, `#`, `:` or the end
// of the URL, so `/users/:id.json` stays as it is. When a name occurs twice in the list, the first
// row fills the URL and the second is handed back.
TEST(UrlPlaceholdersTest, FillsPlaceholdersAndReturnsTheUnusedParameters) {
  struct Case {
    const char* label;
    std::string url;
    std::vector<HttpUrlParameter> params;
    std::string filled;
    // Unused rows in their input order. Disabled rows and rows with an empty name are dropped from
    // it even though they filled nothing.
    std::vector<HttpUrlParameter> remaining;
  };
  const HttpUrlParameter limit = param("limit", "10", true, "p1");
  const std::vector<Case> cases = {
      {"last segment", "/users/:id", {kId}, "/users/42", {}},
      {"ended by slash", "/users/:id/posts", {kId}, "/users/42/posts", {}},
      {"ended by query", "/users/:id?x=1", {kId}, "/users/42?x=1", {}},
      {"ended by fragment", "/users/:id#top", {kId}, "/users/42#top", {}},
      {"ended by colon", "/users/:id:archive", {kId}, "/users/42:archive", {}},
      {"longer name", "/users/:identifier", {kId}, "/users/:identifier", {kId}},
      {"name then dot", "/users/:id.json", {kId}, "/users/:id.json", {kId}},
      {"case-sensitive", "/users/:ID", {kId}, "/users/:ID", {kId}},
      {"no slash before", "users:id", {kId}, "users:id", {kId}},
      {"every place", "/a/:id/b/:id", {kId}, "/a/42/b/42", {}},
      {"adjacent", "/:id/:id", {kId}, "/42/42", {}},
      {"trailing slash", "/users/:id/", {kId}, "/users/42/", {}},
      {"full url", "https://h.test:8080/u/:id", {kId}, "https://h.test:8080/u/42", {}},
      {"encoded value", "/users/:id", {param(":id", "a b/c")}, "/users/a%20b%2Fc", {}},
      {"non-ascii value", "/users/:id", {param(":id", "\xC3\xA9")}, "/users/%C3%A9", {}},
      {"empty value", "/users/:id", {param(":id", "")}, "/users/", {}},
      {"value is the name", "/users/:id", {param(":id", ":id")}, "/users/%3Aid", {}},
      {"no parameter", "/users/:id", {limit}, "/users/:id", {limit}},
      {"disabled", "/users/:id", {param(":id", "42", false)}, "/users/:id", {}},
      {"empty name", "/users/:id", {param("", "x"), kId}, "/users/42", {}},
      {"second of a name",
       "/users/:id",
       {kId, param(":id", "7", true, "p2")},
       "/users/42",
       {param(":id", "7", true, "p2")}},
      {"unmatched placeholder", "/users", {kId, limit}, "/users", {kId, limit}},
      {"in query string", "/x?next=/:id", {kId}, "/x?next=/42", {}},
      {"no slash at all", "h.test", {kId}, "h.test", {kId}},
      {"two placeholders",
       "/o/:org/r/:repo",
       {param(":repo", "q"), limit, param(":org", "a")},
       "/o/a/r/q",
       {limit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FilledUrl result = apply_path_placeholders(c.url, c.params);
    EXPECT_EQ(result.url, c.filled);
    // Checked apart from the URL, because a row can leave the URL untouched and still lose a
    // parameter, as the disabled case does.
    EXPECT_EQ(result.remaining, c.remaining);
  }
}

TEST(UrlPlaceholdersTest, EncodesAllButUnreservedBytes) {
  EXPECT_EQ(encode_path_value("AZaz09-._~"), "AZaz09-._~");
  // The last two bytes lie outside printable ASCII. 0xFF is negative where `char` is signed, yet
  // it must still give exactly two uppercase hex digits.
  EXPECT_EQ(encode_path_value("/?#[]@!$&'()*+,;=%: \x7F\xFF"),
            "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25%3A%20%7F%FF");
  // The explicit length keeps the NUL; built from the bare literal, the string would be empty and
  // the check would test nothing.
  EXPECT_EQ(encode_path_value(std::string("\0", 1)), "%00");
}

TEST(DefaultHeadersTest, FreshUserAgentAndAcceptRows) {
  const std::vector<HttpRequestHeader> expected = {
      {true, "User-Agent", "quib", std::nullopt},
      {true, "Accept", "*/*", std::nullopt},
  };
  std::vector<HttpRequestHeader> first = default_workspace_headers();
  EXPECT_EQ(first, expected);
  // Edits and shortens the first result, so the second call would differ from `expected` if both
  // shared the same rows.
  first[0].value = "changed";
  first.pop_back();
  EXPECT_EQ(default_workspace_headers(), expected);
}

TEST(DefaultHeadersTest, JsonFormHasNullIds) {
  EXPECT_EQ(codec::to_json_text(default_workspace_headers()),
            R"([{"enabled":true,"name":"User-Agent","value":"quib","id":null},)"
            R"({"enabled":true,"name":"Accept","value":"*/*","id":null}])");
}

}  // namespace
}  // namespace quib::models
