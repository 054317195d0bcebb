// Stored cookies: the field tables of both stored forms, the reader that tries them in turn, the
// strict reader of the same-site enum and the raw-line parser of the older form.
#include "quib/models/cookie.hpp"

#include <utility>

#include "quib/codec/ascii.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::models {

using codec::Content;
using codec::Error;
using codec::field;
using codec::Field;
using codec::RecordSchema;
using codec::Status;

codec::Names enum_names(CookieSameSite) {
  static constexpr std::string_view names[] = {"Strict", "Lax", "None"};
  return names;
}

const RecordSchema<Cookie>& record_schema(const Cookie*) {
  static const Field<Cookie> fields[] = {
      field<&Cookie::name>("name").required(),
      field<&Cookie::value>("value").required(),
      field<&Cookie::domain>("domain").required(),
      field<&Cookie::expires>("expires").required(),
      field<&Cookie::path>("path").required(),
      field<&Cookie::secure>("secure"),
      field<&Cookie::http_only>("httpOnly"),
      field<&Cookie::same_site>("sameSite"),
  };
  static const RecordSchema schema{"CookieFields", fields, codec::SchemaKind::Struct, "Cookie"};
  return schema;
}

namespace {

// The older stored form, kept by jars written before cookies were stored field by field.
// Only ever read from buffered content, by Codec<Cookie>.
struct LegacyCookie {
  std::string raw_cookie;
  CookieDomain domain;
  CookieExpires expires;
  std::string path;
};

// Older jars hold the path as text or as [text, boolean]; either reads, the boolean is dropped.
// Like LegacyCookie, read from buffered content only.
struct LegacyPathCodec : codec::Codec<std::string> {
  [[nodiscard]] static Status read_content(Content&& c, std::string& out) {
    if (c.kind() == Content::Kind::String) {
      out = std::move(c.as_string());
      return {};
    }
    if (c.kind() != Content::Kind::Seq) {
      return std::unexpected(Error::invalid_type(c.describe(), "a string or a tuple of size 2"));
    }
    auto& pair = c.as_seq();
    if (pair.size() != 2) {
      return std::unexpected(Error::invalid_length(pair.size(), "a tuple of size 2"));
    }
    if (auto s = codec::Codec<std::string>::read_content(std::move(pair[0]), out); !s) return s;
    bool ignored = false;
    return codec::Codec<bool>::read_content(std::move(pair[1]), ignored);
  }
};

const RecordSchema<LegacyCookie>& record_schema(const LegacyCookie*) {
  static const Field<LegacyCookie> fields[] = {
      field<&LegacyCookie::raw_cookie>("raw_cookie").required(),
      field<&LegacyCookie::domain>("domain").required(),
      field<&LegacyCookie::expires>("expires").required(),
      field<&LegacyCookie::path, LegacyPathCodec>("path").required(),
  };
  static const RecordSchema schema{"LegacyCookie", fields};
  return schema;
}

Cookie from_legacy(LegacyCookie&& legacy) {
  RawCookieParts parts = cookie_name_value_from_raw(legacy.raw_cookie);
  return Cookie{std::move(parts.name),    std::move(parts.value), std::move(legacy.domain),
                std::move(legacy.expires), std::move(legacy.path), parts.secure,
                parts.http_only,           parts.same_site};
}

// Length of the white-space character at the front of `s`, or 0. Bytes that are not well-formed
// UTF-8 are never white space, so they stop the trimming and stay.
std::size_t space_at_front(std::string_view s) { return s.empty() ? 0 : codec::unicode_space_length(s, 0); }

std::size_t space_at_back(std::string_view s) {
  std::size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t len = space_at_front(s.substr(start));
  return len == s.size() - start ? len : 0;
}

std::string_view trim(std::string_view s) {
  while (const std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (const std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// ASCII lower-casing is enough: Unicode lower-casing maps no other character onto the letters
// of the attribute names and values compared here.
using codec::ascii::lower;

void apply_attribute(std::string_view part, RawCookieParts& out) {
  part = trim(part);
  const std::size_t eq = part.find('=');
  const std::string key = lower(trim(part.substr(0, eq)));
  const std::string value = eq == std::string_view::npos ? "" : lower(trim(part.substr(eq + 1)));
  if (key == "secure") {
    out.secure = true;
  } else if (key == "httponly") {
    out.http_only = true;
  } else if (key == "samesite") {
    if (value == "strict") out.same_site = CookieSameSite::Strict;
    else if (value == "lax") out.same_site = CookieSameSite::Lax;
    else if (value == "none") out.same_site = CookieSameSite::None;
  }
}

}  // namespace

RawCookieParts cookie_name_value_from_raw(std::string_view raw) {
  RawCookieParts out;
  std::size_t cut = raw.find(';');
  const std::string_view first = trim(raw.substr(0, cut));
  const std::size_t eq = first.find('=');
  out.name = trim(first.substr(0, eq));
  if (eq != std::string_view::npos) out.value = trim(first.substr(eq + 1));
  while (cut != std::string_view::npos) {
    const std::size_t start = cut + 1;
    cut = raw.find(';', start);
    apply_attribute(raw.substr(start, cut == std::string_view::npos ? cut : cut - start), out);
  }
  return out;
}

}  // namespace quib::models

namespace quib::codec {

using models::Cookie;
using models::CookieSameSite;

namespace {

constexpr std::string_view kNoCookieForm =
    "data did not match any variant of untagged enum CookieCompat";

[[nodiscard]] Status set_same_site(std::expected<std::size_t, Error> index, CookieSameSite& out) {
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<CookieSameSite>(*index);
  return {};
}

std::string_view same_site_name(CookieSameSite v) {
  return enum_names(v)[static_cast<std::size_t>(v)];
}

}  // namespace

Status Codec<CookieSameSite>::read_text(TextReader& r, CookieSameSite& out) {
  return set_same_site(read_enum_text(r, enum_names(out)), out);
}

Status Codec<CookieSameSite>::read_value(Json&& v, CookieSameSite& out) {
  return set_same_site(read_enum_value(std::move(v), enum_names(out)), out);
}

Status Codec<CookieSameSite>::read_content(Content&& c, CookieSameSite& out) {
  auto split = split_variant_content(std::move(c), enum_names(out));
  if (!split) return std::unexpected(std::move(split.error()));
  if (split->payload && !split->payload->is_unit()) {
    return std::unexpected(Error::invalid_type(split->payload->describe(), "unit"));
  }
  out = static_cast<CookieSameSite>(split->index);
  return {};
}

void Codec<CookieSameSite>::write_text(std::string& out, CookieSameSite v) {
  out.push_back('"');
  out.append(same_site_name(v));
  out.push_back('"');
}

Json Codec<CookieSameSite>::write_value(CookieSameSite v) { return std::string(same_site_name(v)); }

void Codec<CookieSameSite>::write_debug(std::string& out, CookieSameSite v) {
  out.append(same_site_name(v));
}

Status Codec<Cookie>::read_content(Content&& c, Cookie& out) {
  // The current form reads a copy: the older form still needs the buffered value.
  Cookie current;
  if (read_record_content(Content(c), schema_of<Cookie>(), &current)) {
    out = std::move(current);
    return {};
  }
  models::LegacyCookie legacy;
  if (Codec<models::LegacyCookie>::read_content(std::move(c), legacy)) {
    out = models::from_legacy(std::move(legacy));
    return {};
  }
  return std::unexpected(Error::custom(std::string(kNoCookieForm)));
}

Status Codec<Cookie>::read_text(TextReader& r, Cookie& out) {
  Content c;
  if (auto s = r.parse_content(c); !s) return s;
  if (auto s = read_content(std::move(c), out); !s) return std::unexpected(r.locate(s.error()));
  return {};
}

Status Codec<Cookie>::read_value(Json&& v, Cookie& out) {
  return read_content(Content::from_json(std::move(v)), out);
}

void Codec<Cookie>::write_text(std::string& out, const Cookie& v) {
  write_record_text(out, schema_of<Cookie>(), &v);
}

Json Codec<Cookie>::write_value(const Cookie& v) {
  Json object = Json::object();
  write_record_members_value(object, schema_of<Cookie>(), &v);
  return object;
}

void Codec<Cookie>::write_debug(std::string& out, const Cookie& v) {
  write_record_debug(out, schema_of<Cookie>(), &v);
}

}  // namespace quib::codec
