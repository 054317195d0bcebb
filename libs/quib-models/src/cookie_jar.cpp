// The cookie jar's field table and the tolerant reader of its stored cookie list.
#include "quib/models/cookie_jar.hpp"

#include "quib/models/log.hpp"

#include <string>
#include <utility>
#include <variant>

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

namespace {

// The `cookies` column keeps every cookie that reads (cookies_from_column) rather than falling
// back to an empty jar.
struct CookiesColumn {
  static codec::ColumnValue to_column(const std::vector<Cookie>& cookies) {
    return codec::to_json_text(cookies);
  }
  [[nodiscard]] static codec::Status from_column(codec::ColumnValue&& value,
                                                 std::vector<Cookie>& out) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return std::unexpected(codec::column_type_error(value));
    StoredCookies stored = cookies_from_column(*text);
    for (const auto& skipped : stored.skipped) {
      log().warn("Skipped a stored cookie that does not read: {}", skipped);
    }
    out = std::move(stored.cookies);
    return {};
  }
};

}  // namespace

const RecordSchema<CookieJar>& record_schema(const CookieJar*) {
  static const Field<CookieJar> fields[] = {
      field<&CookieJar::model>("model"),
      field<&CookieJar::id>("id"),
      field<&CookieJar::created_at>("createdAt"),
      field<&CookieJar::updated_at>("updatedAt"),
      field<&CookieJar::workspace_id>("workspaceId"),
      field<&CookieJar::cookies, codec::Codec<std::vector<Cookie>>, CookiesColumn>("cookies"),
      field<&CookieJar::name>("name"),
  };
  static const RecordSchema schema{"CookieJar", fields};
  return schema;
}

namespace {

// Walks the list element by element so that a cookie that does not read costs only itself.
// Returns the error that stopped the walk, if one did.
[[nodiscard]] codec::Status read_cookie_list(codec::TextReader& r, StoredCookies& out) {
  if (r.peek_ws() != '[') return std::unexpected(r.invalid_type("a sequence"));
  if (auto s = r.enter(); !s) return s;
  r.advance();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    codec::Content element;
    if (auto s = r.parse_content(element); !s) return s;
    Cookie cookie;
    if (auto s = codec::Codec<Cookie>::read_content(std::move(element), cookie); !s) {
      out.skipped.push_back(r.locate(std::move(s.error())).message());
      continue;
    }
    out.cookies.push_back(std::move(cookie));
  }
  r.leave();
  if (auto s = r.end_seq(); !s) return s;
  return r.finish();
}

}  // namespace

StoredCookies cookies_from_column(std::string_view text) {
  StoredCookies out;
  codec::TextReader reader(text);
  if (auto s = read_cookie_list(reader, out); !s) out.skipped.push_back(s.error().message());
  return out;
}

}  // namespace quib::models
