// The plugin protocol's shared value types: scalar form values (`JsonPrimitive`) and the values
// map built on them, the small enumerations several payloads carry, `EmptyPayload`, and
// `Tagged`, the named alternative from which every protocol union is built.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/json.hpp"
#include "quib/codec/open_enum.hpp"
#include "quib/codec/schema.hpp"
#include "quib/codec/unions.hpp"

namespace quib::plugins {


// A union alternative named by its tag: with a `Body` it wraps that value (written beside the tag
// in a tagged union, bare in an untagged one), without one it is the tag alone. Its debug name is
// the tag in UpperCamelCase ("copy_text_request" -> CopyTextRequest).
template <std::size_t N>
struct Tag {
  char text[N]{};
  constexpr Tag(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: built from literals
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Tag T, class Body = void>
struct Tagged {
  static constexpr std::string_view tag_name = T.view();
  Body value{};
  bool operator==(const Tagged&) const = default;
};
template <Tag T>
struct Tagged<T, void> {
  static constexpr std::string_view tag_name = T.view();
  bool operator==(const Tagged&) const = default;
};

// One scalar JSON value, written bare. A number is always a 64-bit float (5 is written 5.0).
using JsonPrimitive = std::variant<Tagged<"string", std::string>, Tagged<"number", double>,
                                   Tagged<"boolean", bool>, Tagged<"null">>;
JsonPrimitive primitive(std::string text);
JsonPrimitive primitive(const char* text);
JsonPrimitive primitive(double number);
JsonPrimitive primitive(bool flag);
JsonPrimitive null_primitive();

// Form values by input name. Written in key order; readers must not rely on any order.
using ValuesMap = std::map<std::string, JsonPrimitive>;

enum class RenderPurpose { Send, Preview };
codec::Names enum_names(RenderPurpose);

enum class IconName { AlertTriangle, Check, CheckCircle, ChevronDown, Copy, Info, Pin, Search, Trash };
codec::Names enum_names(IconName);
// One of the named icons, or any other icon text, kept as given.
using Icon = codec::OpenEnum<IconName>;

enum class Color { Primary, Secondary, Info, Success, Notice, Warning, Danger };
codec::Names enum_names(Color);

enum class PromptFormSize { Sm, Md, Lg, Full, Dynamic };
codec::Names enum_names(PromptFormSize);

enum class PreviewType { Live, Click, None };
codec::Names enum_names(PreviewType);

enum class CompletionOptionType { Constant, Variable };
codec::Names enum_names(CompletionOptionType);

enum class EditorLanguage {
  Text, Javascript, Json, Html, Xml, Graphql, Markdown, C, Clojure, Csharp, Go, Http,
  Java, Kotlin, ObjectiveC, Ocaml, Php, Powershell, Python, R, Ruby, Shell, Swift,
};
codec::Names enum_names(EditorLanguage);

// The body of the variants that carry nothing.
struct EmptyPayload {
  bool operator==(const EmptyPayload&) const = default;
};
const codec::RecordSchema<EmptyPayload>& record_schema(const EmptyPayload*);

// A JSON value member whose debug form shows its kind: Null, Bool(true), Number(1),
// String("x"), Array [..], Object {"k": ..}.
struct JsonValueCodec : codec::Codec<codec::Json> {
  static void write_debug(std::string& out, const codec::Json& value);
};

// A name and a value: an HTTP header, or a query parameter to set.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
const codec::RecordSchema<HttpHeader>& record_schema(const HttpHeader*);

}  // namespace quib::plugins

template <>
struct quib::codec::UntaggedUnion<quib::plugins::JsonPrimitive> {
  static constexpr std::string_view name = "JsonPrimitive";
};
template <>
struct quib::codec::OpenEnumTraits<quib::plugins::IconName> {
  static constexpr std::string_view name = "Icon";
  static constexpr std::string_view other = "_Unknown";
};
