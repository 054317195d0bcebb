// The parsed form of template text: raw text and tags, each tag holding one value (a string, a
// variable, a boolean, null or a call with named arguments). These are plain values; the parser
// makes them, the writer turns them back into text, and the front end sends them as JSON
// (internally tagged by "type"), which the codec reads.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/unions.hpp"

namespace quib::templates {

struct FnArg;

struct ValStr {
  static constexpr std::string_view tag_name = "str";
  std::string text;
  bool operator==(const ValStr&) const = default;
};
struct ValVar {
  static constexpr std::string_view tag_name = "var";
  std::string name;
  bool operator==(const ValVar&) const = default;
};
struct ValBool {
  static constexpr std::string_view tag_name = "bool";
  bool value = false;
  bool operator==(const ValBool&) const = default;
};
struct ValFn {
  static constexpr std::string_view tag_name = "fn";
  std::string name;
  std::vector<FnArg> args;
  bool operator==(const ValFn&) const;
};
struct ValNull {
  static constexpr std::string_view tag_name = "null";
  bool operator==(const ValNull&) const = default;
};

using Val = std::variant<ValStr, ValVar, ValBool, ValFn, ValNull>;

struct FnArg {
  std::string name;
  Val value;
  bool operator==(const FnArg&) const;
};

struct TokenRaw {
  static constexpr std::string_view tag_name = "raw";
  std::string text;
  bool operator==(const TokenRaw&) const = default;
};
struct TokenTag {
  static constexpr std::string_view tag_name = "tag";
  Val val;
  bool operator==(const TokenTag&) const = default;
};
struct TokenEof {
  static constexpr std::string_view tag_name = "eof";
  bool operator==(const TokenEof&) const = default;
};

using Token = std::variant<TokenRaw, TokenTag, TokenEof>;

// A list made by the parser ends with its only Eof, holds no empty Raw and no two Raw in a row. A
// list read from JSON promises nothing of the kind; the writer takes any list.
struct Tokens {
  std::vector<Token> tokens;

  // The text form: tags as "${[ value ]}", raw text as it stands (nothing escaped).
  std::string to_string() const;
  bool operator==(const Tokens&) const = default;
};

// Text forms of the parts, as `Tokens::to_string` writes them.
void append_text(std::string& out, const Token& token);
void append_text(std::string& out, const Val& value);
void append_text(std::string& out, const FnArg& arg);
std::string to_string(const Val& value);

const codec::RecordSchema<ValStr>& record_schema(const ValStr*);
const codec::RecordSchema<ValVar>& record_schema(const ValVar*);
const codec::RecordSchema<ValBool>& record_schema(const ValBool*);
const codec::RecordSchema<ValFn>& record_schema(const ValFn*);
const codec::RecordSchema<FnArg>& record_schema(const FnArg*);
const codec::RecordSchema<TokenRaw>& record_schema(const TokenRaw*);
const codec::RecordSchema<TokenTag>& record_schema(const TokenTag*);
const codec::RecordSchema<Tokens>& record_schema(const Tokens*);

}  // namespace quib::templates

template <>
struct quib::codec::TaggedUnion<quib::templates::Val> {
  static constexpr std::string_view name = "Val";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::TaggedUnion<quib::templates::Token> {
  static constexpr std::string_view name = "Token";
  static constexpr std::string_view tag = "type";
};
