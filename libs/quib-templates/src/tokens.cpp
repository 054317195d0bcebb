// The writer of tokens as template text, and the field tables of the tokens' JSON form.
#include "quib/templates/tokens.hpp"

#include "quib/codec/base64.hpp"
#include "unicode.hpp"

namespace quib::templates {

// Written out: clang 16 crashes on defaulted comparisons of these mutually recursive types.
bool ValFn::operator==(const ValFn& other) const {
  // This and the FnArg comparison call each other, so equality walks the whole tree of nested
  // calls and ends at values that hold no call. It compares the arguments as stored: f(a=null) and
  // f() are different values although append_text writes both as f().
  return name == other.name && args == other.args;
}

bool FnArg::operator==(const FnArg& other) const {
  return name == other.name && value == other.value;
}

namespace {

// C0 controls, DEL and the C1 block: U+001F and U+0085 count, the space U+0020 does not. Escaped
// non-UTF-8 bytes arrive as U+DC80 to U+DCFF and so are not controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decodes instead of testing bytes, because 0x80 to 0x9F are also continuation bytes of ordinary
// characters. U+0085 is found from its two bytes C2 85.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = unicode::decode_at(text, pos);
    if (is_control(d.cp)) return true;
    pos += d.length;
  }
  return false;
}

void append_str(std::string& out, std::string_view text) {
  // Control characters would not survive being typed; base64 carries them.
  if (has_control(text)) {
    // The whole string goes into base64, not just the control character: "a", line feed, "b" is
    // written b64'YQpi'.
    out += "b64'";
    out += codec::base64_encode(text, codec::kBase64Url);
    out.push_back('\'');
    return;
  }
  out.push_back('\'');
  for (const char c : text) {
    // Only the quote and the backslash need escaping, so it's becomes 'it\'s'. Neither byte occurs
    // inside a multi-byte character, so the loop can work on bytes.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace

// Names are copied without a check; the text reads back as the same value only if the parser
// accepts them.
void append_text(std::string& out, const Val& value) {
  std::visit(
      [&]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, ValStr>) {
          append_str(out, v.text);
        } else if constexpr (std::is_same_v<V, ValVar>) {
          out += v.name;
        } else if constexpr (std::is_same_v<V, ValBool>) {
          out += v.value ? "true" : "false";
        } else if constexpr (std::is_same_v<V, ValNull>) {
          out += "null";
        } else {
          // The last branch is the call. A new alternative of Val would land here too and has to
          // get its own branch above.
          out += v.name;
          out.push_back('(');
          bool first = true;
          for (const FnArg& arg : v.args) {
            // Skipped before the separator is handled, so a leading null leaves no stray comma:
            // f(a=null, b='x') gives f(b='x').
            if (std::holds_alternative<ValNull>(arg.value)) continue;  // null is the default
            if (!first) out += ", ";
            first = false;
            append_text(out, arg);
          }
          out.push_back(')');
        }
      },
      value);
}

void append_text(std::string& out, const FnArg& arg) {
  out += arg.name;
  out.push_back('=');
  append_text(out, arg.value);
}

// TokenEof matches neither branch and writes nothing, wherever it stands in the list.
void append_text(std::string& out, const Token& token) {
  if (const auto* raw = std::get_if<TokenRaw>(&token)) {
    out += raw->text;
  } else if (const auto* tag = std::get_if<TokenTag>(&token)) {
    out += "${[ ";
    append_text(out, tag->val);
    out += " ]}";
  }
}

std::string to_string(const Val& value) {
  std::string out;
  append_text(out, value);
  return out;
}

std::string Tokens::to_string() const {
  std::string out;
  for (const Token& token : tokens) append_text(out, token);
  return out;
}

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The pointer parameter has no name and is never read; its type alone selects the overload. The
// same holds for the overloads below.
const RecordSchema<ValStr>& record_schema(const ValStr*) {
  static const Field<ValStr> fields[] = {field<&ValStr::text>("text").required()};
  return codec::variant_schema("Val::Str", fields);
}

const RecordSchema<ValVar>& record_schema(const ValVar*) {
  static const Field<ValVar> fields[] = {field<&ValVar::name>("name").required()};
  return codec::variant_schema("Val::Var", fields);
}

const RecordSchema<ValBool>& record_schema(const ValBool*) {
  static const Field<ValBool> fields[] = {field<&ValBool::value>("value").required()};
  return codec::variant_schema("Val::Bool", fields);
}

const RecordSchema<ValFn>& record_schema(const ValFn*) {
  static const Field<ValFn> fields[] = {
      field<&ValFn::name>("name").required(),
      field<&ValFn::args>("args").required(),
  };
  return codec::variant_schema("Val::Fn", fields);
}

const RecordSchema<FnArg>& record_schema(const FnArg*) {
  static const Field<FnArg> fields[] = {
      field<&FnArg::name>("name").required(),
      field<&FnArg::value>("value").required(),
  };
  // FnArg and Tokens are plain records, not alternatives of a variant, so each builds its own
  // schema. It is static because a reference to it is returned.
  static const RecordSchema schema{"FnArg", fields};
  return schema;
}

const RecordSchema<TokenRaw>& record_schema(const TokenRaw*) {
  static const Field<TokenRaw> fields[] = {field<&TokenRaw::text>("text").required()};
  return codec::variant_schema("Token::Raw", fields);
}

const RecordSchema<TokenTag>& record_schema(const TokenTag*) {
  static const Field<TokenTag> fields[] = {field<&TokenTag::val>("val").required()};
  return codec::variant_schema("Token::Tag", fields);
}

const RecordSchema<Tokens>& record_schema(const Tokens*) {
  static const Field<Tokens> fields[] = {field<&Tokens::tokens>("tokens").required()};
  static const RecordSchema schema{"Tokens", fields};
  return schema;
}

}  // namespace quib::templates
