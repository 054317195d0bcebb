// The cookies a cookie jar keeps: the `Cookie` value with its domain, expiry and same-site
// choice, how one stored cookie is read in either of its stored forms, and the parser of the
// raw header line that the older form kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quib/codec/unions.hpp"

namespace quib::models {

// JSON names and debug names are both the variant names: "Strict", "Lax", "None".
enum class CookieSameSite : std::uint8_t { Strict, Lax, None };
codec::Names enum_names(CookieSameSite);

// The domain a cookie belongs to. HostOnly holds the lower-case host the cookie came from (the
// response named no domain); Suffix the lower-case domain the response named, without dots.
struct CookieDomainHostOnly {
  static constexpr std::string_view tag_name = "HostOnly";
  std::string value;
  bool operator==(const CookieDomainHostOnly&) const = default;
};
struct CookieDomainSuffix {
  static constexpr std::string_view tag_name = "Suffix";
  std::string value;
  bool operator==(const CookieDomainSuffix&) const = default;
};
struct CookieDomainNotPresent {
  static constexpr std::string_view tag_name = "NotPresent";
  bool operator==(const CookieDomainNotPresent&) const = default;
};
struct CookieDomainEmpty {
  static constexpr std::string_view tag_name = "Empty";
  bool operator==(const CookieDomainEmpty&) const = default;
};
using CookieDomain =
    std::variant<CookieDomainHostOnly, CookieDomainSuffix, CookieDomainNotPresent, CookieDomainEmpty>;

// AtUtc holds whole seconds since 1970-01-01T00:00:00 UTC in decimal, as the cookie store writes
// them; the text is carried unparsed.
struct CookieExpiresAtUtc {
  static constexpr std::string_view tag_name = "AtUtc";
  std::string value;
  bool operator==(const CookieExpiresAtUtc&) const = default;
};
struct CookieExpiresSessionEnd {
  static constexpr std::string_view tag_name = "SessionEnd";
  bool operator==(const CookieExpiresSessionEnd&) const = default;
};
using CookieExpires = std::variant<CookieExpiresAtUtc, CookieExpiresSessionEnd>;

// Written with all eight members in this order. Read in the current form (these members; name,
// value, domain, expires and path required) or, failing that, in the older form that kept the
// raw Set-Cookie line beside its domain, expiry and path; see Codec<Cookie> below.
struct Cookie {
  std::string name;
  std::string value;
  CookieDomain domain = CookieDomainNotPresent{};
  CookieExpires expires = CookieExpiresSessionEnd{};
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<CookieSameSite> same_site;
  bool operator==(const Cookie&) const = default;
};
// The field table of the current stored form: its reading errors name "struct CookieFields",
// its debug form prints "Cookie".
const codec::RecordSchema<Cookie>& record_schema(const Cookie*);

// What a raw cookie line says beyond the older form's own domain, expiry and path.
struct RawCookieParts {
  std::string name;
  std::string value;
  bool secure = false;
  bool http_only = false;
  std::optional<CookieSameSite> same_site;
  bool operator==(const RawCookieParts&) const = default;
};

// Splits a line in the manner of a Set-Cookie header ("name=value; Secure; SameSite=Lax"):
// the first part gives the name and value, later parts the Secure, HttpOnly and SameSite
// attributes (keys and values matched without regard to case, later ones winning); other
// attributes are ignored. Trims Unicode white space. Never fails.
RawCookieParts cookie_name_value_from_raw(std::string_view raw);

}  // namespace quib::models

// The unit-enum codec takes {"Lax":{}} from buffered content; the cookie enums take only null
// as a payload, in every dialect alike.
template <>
struct quib::codec::Codec<quib::models::CookieSameSite> {
  using E = quib::models::CookieSameSite;
  [[nodiscard]] static Status read_text(TextReader& r, E& out);
  [[nodiscard]] static Status read_value(Json&& v, E& out);
  [[nodiscard]] static Status read_content(Content&& c, E& out);
  static void write_text(std::string& out, E v);
  static Json write_value(E v);
  static void write_debug(std::string& out, E v);
};

template <>
struct quib::codec::ExternalUnion<quib::models::CookieDomain> {
  static constexpr std::string_view name = "CookieDomain";
};
template <>
struct quib::codec::ExternalUnion<quib::models::CookieExpires> {
  static constexpr std::string_view name = "CookieExpires";
};

// Every reader of a cookie accepts both stored forms: the value is buffered once, the current
// form is tried on it, then the older one; when neither reads, the error is only
// "data did not match any variant of untagged enum CookieCompat". Writers use the current form.
template <>
struct quib::codec::Codec<quib::models::Cookie> {
  using Cookie = quib::models::Cookie;
  [[nodiscard]] static Status read_text(TextReader& r, Cookie& out);
  [[nodiscard]] static Status read_value(Json&& v, Cookie& out);
  [[nodiscard]] static Status read_content(Content&& c, Cookie& out);
  static void write_text(std::string& out, const Cookie& v);
  static Json write_value(const Cookie& v);
  static void write_debug(std::string& out, const Cookie& v);
};
