#include <gtest/gtest.h>

#include "quib/http/url.hpp"

namespace quib::http {
namespace {

TEST(RedactedUrl, PasswordsAndQueryValuesNeverShow) {
  struct Case {
    std::string url, logged;
  };
  const Case cases[] = {
      {"http://user:SECRET@127.0.0.1:1/?token=SECRET2", "http://user:***@127.0.0.1:1/?token=***"},
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"http://h/p?a=1&b=&c&d=x=y#frag", "http://h/p?a=***&b=&c&d=***#frag"},
      {"http://h/#access_token=SECRET&state=1", "http://h/#access_token=***&state=***"},
      {"http://h?q=SECRET#f=SECRET", "http://h?q=***#f=***"},
      // Refused URLs are what errors name: the password goes even when the URL does not parse.
      {"http://user:SE/CRET@host/x", "http://user:***@host/x"},
      {"http://user:SECRET@exa mple.com/", "http://user:***@exa mple.com/"},
      {"user:SECRET@proxy:3128", "user:***@proxy:3128"},
      {"//user:SECRET@h/", "//user:***@h/"},
      {"http://host:8080/@user?x=1", "http://host:8080/@user?x=***"},
      {"http://user:SE?CRET@host/x?token=SECRET2", "http://user:***@host/x?token=***"},
      {"http://user:SE#CRET@host/", "http://user:***@host/"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"http://[::1]:8080/p?mail=a@b", "http://[::1]:8080/p?mail=***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url(c.url), c.logged);
  }
}

// A send's timeline shows the URL as sent, its password aside.
TEST(RedactedUrl, PasswordOnlyKeepsTheQuery) {
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"http://user:SECRET@h:1/p?token=t#f=x", "http://user:***@h:1/p?token=t#f=x"},
      {"http://user:SE/CRET@host/x?q=1", "http://user:***@host/x?q=1"},
      {"https://user@h/?a=1", "https://user@h/?a=1"},
      {"http://h/p?a=1", "http://h/p?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url(c.url, UrlRedaction::PasswordOnly), c.shown);
  }
}

}  // namespace
}  // namespace quib::http
