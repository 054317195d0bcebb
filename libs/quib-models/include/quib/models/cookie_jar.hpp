// A cookie jar: a named store of cookies inside a workspace (model "cookie_jar", ids "cj_..."),
// and the reader of the JSON text that its row keeps in the `cookies` column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/models/cookie.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kCookieJarUpdateColumns[] = {"updated_at", "name", "cookies"};

// Every member reads as its plain default when absent; `model` too stays empty.
struct CookieJar {
  static constexpr RecordKind kind{"cookie_jar", "cj", "cookie_jars",
                                   kCookieJarUpdateColumns, kWorkspaceColumn};

  std::string model;
  std::string id;
  codec::DateTime created_at;
  codec::DateTime updated_at;
  std::string workspace_id;
  std::vector<Cookie> cookies;
  std::string name;
  bool operator==(const CookieJar&) const = default;
};
const codec::RecordSchema<CookieJar>& record_schema(const CookieJar*);

// The `cookies` column read back. One damaged cookie must not cost the jar its other cookies
// (the next write would store what was read), so every cookie that reads is kept, in order, and
// each one that does not leaves its error message in `skipped` for the caller to log. A text
// that stops reading early (bad JSON, not a list, trailing characters) keeps the cookies read
// before that point and adds one message.
struct StoredCookies {
  std::vector<Cookie> cookies;
  std::vector<std::string> skipped;
};
StoredCookies cookies_from_column(std::string_view text);

}  // namespace quib::models
