// The default scheme of a connection address.
#include "quib/app_client/url_scheme.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace quib::app_client {
namespace {

TEST(UrlScheme, UrlWithDefaultScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:50051", "http://localhost:50051"},
      {"https://a.example", "https://a.example"},
      {"http://a.example", "http://a.example"},
      {"HTTP://a.example", "HTTP://a.example"},
      {"grpc://a.example", "grpc://a.example"},
      {"", "http://"},
      {" http://x", "http:// http://x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(url_with_default_scheme(in), out);
  }
}

}  // namespace
}  // namespace quib::app_client
