// The two byte forms of a sync file, written by hand: checksums are taken over these bytes, so a
// record must always give the same ones, and every text must read back unchanged. Block-style
// YAML (scalars plain where the core schema keeps them text, else quoted, multi-line texts as
// literal blocks) and compact JSON. Neither writes a document marker, a directive or a comment.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "quib/codec/text_writer.hpp"
#include "quib/codec/utf8.hpp"
#include "resolve.hpp"
#include "value_tree.hpp"

namespace quib::sync::detail {

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += ".nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-.inf" : ".inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back, as d.ddde±x; then laid out plain for magnitudes in
  // [1e-5, 1e16) and with an exponent (no plus sign, no leading zeros) outside.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
}

namespace {

// ---- YAML scalars ----

// Characters a YAML scalar can only hold behind an escape: controls, DEL, the C1 range, the
// characters YAML 1.1 readers take for line breaks, the byte order mark and the non-characters.
bool needs_escape(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n';
  if (c == 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return true;
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return true;
  return false;
}

bool any_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = codec::decode_utf8(text, i, cp);
    if (n == 0 || needs_escape(cp)) return true;
    i += n;
  }
  return false;
}

// A date-time stays plain although a YAML 1.1 reader takes it for a timestamp: so it is one.
bool can_be_plain(std::string_view s, bool date_time) {
  if (s.empty()) return false;
  if (resolve_plain(s).kind != Node::Kind::String) return false;
  if (!date_time && yaml11_not_text(s)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(s.front()) || blank(s.back()) || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.find('\t') != std::string_view::npos || s.find('\n') != std::string_view::npos) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  return !any_escape(s);
}

void append_single_quoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

void append_double_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = codec::decode_utf8(s, i, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (needs_escape(cp)) {
          // \u beyond ASCII: yaml-cpp reads \N as a lone byte rather than U+0085.
          if (cp < 0x80) {
            out += "\\x";
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
          } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
          }
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

// A text with line breaks reads back from a literal block when no line ends in a blank (the
// block would keep it, but editors and readers disagree), its first non-empty line starts with
// no blank (the block's indentation is taken from it), it holds something besides line breaks,
// and no character needs an escape.
bool can_be_literal(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  if (s.find_first_not_of('\n') == std::string_view::npos) return false;
  if (any_escape(s)) return false;
  const std::size_t first = s.find_first_not_of('\n');
  if (s[first] == ' ' || s[first] == '\t') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool line_end = i + 1 == s.size() || s[i + 1] == '\n';
    if ((s[i] == ' ' || s[i] == '\t') && line_end) return false;
  }
  return true;
}

class YamlWriter {
 public:
  static constexpr std::size_t kMaxImplicitKey = 1000;

  std::string out;
  std::string failure;

  void map_entries(const Node& map, std::size_t indent, bool first_inline, std::string& path) {
    bool first = true;
    for (const auto& entry : map.entries) {
      if (!(first && first_inline)) out.append(indent, ' ');
      first = false;
      const std::size_t path_len = path.size();
      if (!path.empty()) path.push_back('.');
      path += entry.key.text;
      const std::size_t key_start = out.size();
      scalar(entry.key, indent, true, path);
      if (out.size() - key_start > kMaxImplicitKey) {
        // Readers refuse an implicit key past 1024 characters: this one becomes "? key".
        out.insert(key_start, "? ");
        out.push_back('\n');
        out.append(indent, ' ');
      }
      out.push_back(':');
      value(entry.value, indent, path);
      path.resize(path_len);
    }
  }

  void seq_items(const Node& seq, std::size_t indent, bool first_inline, std::string& path) {
    bool first = true;
    for (std::size_t i = 0; i < seq.items.size(); ++i) {
      if (!(first && first_inline)) out.append(indent, ' ');
      first = false;
      out += "- ";
      const std::size_t path_len = path.size();
      path += "[" + std::to_string(i) + "]";
      const Node& item = seq.items[i];
      if (item.kind == Node::Kind::Map && !item.entries.empty()) {
        map_entries(item, indent + 2, true, path);
      } else if (item.kind == Node::Kind::Seq && !item.items.empty()) {
        seq_items(item, indent + 2, true, path);
      } else {
        inline_value(item, indent, path);
      }
      path.resize(path_len);
    }
  }

  // After "key:": a non-empty mapping or list on the next lines, anything else on this line.
  void value(const Node& v, std::size_t indent, std::string& path) {
    if (v.kind == Node::Kind::Map && !v.entries.empty()) {
      out.push_back('\n');
      map_entries(v, indent + 2, false, path);
    } else if (v.kind == Node::Kind::Seq && !v.items.empty()) {
      out.push_back('\n');
      seq_items(v, indent, false, path);
    } else {
      out.push_back(' ');
      inline_value(v, indent, path);
    }
  }

  void inline_value(const Node& v, std::size_t indent, std::string& path) {
    switch (v.kind) {
      case Node::Kind::Map: out += "{}\n"; return;
      case Node::Kind::Seq: out += "[]\n"; return;
      default:
        scalar(v, indent, false, path);
        if (out.back() != '\n') out.push_back('\n');
    }
  }

  void scalar(const Node& v, std::size_t indent, bool is_key, const std::string& path) {
    switch (v.kind) {
      case Node::Kind::Null: out += "null"; return;
      case Node::Kind::Bool: out += v.boolean ? "true" : "false"; return;
      case Node::Kind::Int: out += std::to_string(v.integer); return;
      case Node::Kind::UInt: out += std::to_string(v.uinteger); return;
      case Node::Kind::Float: append_float(out, v.number); return;
      case Node::Kind::String: text(v.text, v.date_time, indent, is_key, path); return;
      default: out += "null"; return;
    }
  }

  void text(std::string_view s, bool date_time, std::size_t indent, bool is_key,
            const std::string& path) {
    if (!codec::is_utf8(s)) {
      if (failure.empty()) failure = "text is not valid UTF-8 at " + path;
      out += "''";
      return;
    }
    if (can_be_plain(s, date_time)) {
      out += s;
    } else if (!is_key && can_be_literal(s)) {
      literal(s, indent);
    } else if (s.find('\n') == std::string_view::npos && !any_escape(s)) {
      append_single_quoted(out, s);
    } else {
      append_double_quoted(out, s);
    }
  }

  // "|", then each line indented two more than its key; the chomping indicator keeps the
  // final line breaks exactly: "-" none, "" one, "+" all of several.
  void literal(std::string_view s, std::size_t indent) {
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    out.push_back('|');
    if (trailing == 0) out.push_back('-');
    if (trailing > 1) out.push_back('+');
    out.push_back('\n');
    std::size_t start = 0;
    while (start < s.size()) {
      std::size_t end = s.find('\n', start);
      if (end == std::string_view::npos) end = s.size();
      if (end > start) {
        out.append(indent + 2, ' ');
        out.append(s.substr(start, end - start));
      }
      out.push_back('\n');
      start = end + 1;
    }
  }
};

// ---- JSON ----

class JsonWriter {
 public:
  std::string out;
  std::string failure;

  void value(const Node& v, std::string& path) {
    switch (v.kind) {
      case Node::Kind::Null: out += "null"; return;
      case Node::Kind::Bool: out += v.boolean ? "true" : "false"; return;
      case Node::Kind::Int: out += std::to_string(v.integer); return;
      case Node::Kind::UInt: out += std::to_string(v.uinteger); return;
      case Node::Kind::Float:
        if (!std::isfinite(v.number)) {
          // JSON has no such number, and a null would not read back as one.
          if (failure.empty()) {
            std::string shown;
            append_float(shown, v.number);
            failure = "floating point `" + shown + "` cannot be written in JSON at " + path;
          }
          out += "null";
          return;
        }
        append_float(out, v.number);
        return;
      case Node::Kind::String: string(v.text, path); return;
      case Node::Kind::Seq: {
        out.push_back('[');
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          if (i > 0) out.push_back(',');
          const std::size_t len = path.size();
          path += "[" + std::to_string(i) + "]";
          value(v.items[i], path);
          path.resize(len);
        }
        out.push_back(']');
        return;
      }
      case Node::Kind::Map: {
        out.push_back('{');
        bool first = true;
        for (const auto& entry : v.entries) {
          if (!first) out.push_back(',');
          first = false;
          const std::size_t len = path.size();
          if (!path.empty()) path.push_back('.');
          path += entry.key.text;
          string(entry.key.text, path);
          out.push_back(':');
          value(entry.value, path);
          path.resize(len);
        }
        out.push_back('}');
        return;
      }
      case Node::Kind::Tagged: value(v.untagged(), path); return;
    }
  }

  void string(std::string_view s, const std::string& path) {
    if (!codec::is_utf8(s) && failure.empty()) failure = "text is not valid UTF-8 at " + path;
    codec::append_json_string(out, s);
  }
};

}  // namespace

std::expected<std::string, std::string> emit_yaml(const Node& map) {
  YamlWriter writer;
  std::string path;
  if (map.entries.empty()) {
    writer.out = "{}\n";
  } else {
    writer.map_entries(map, 0, false, path);
  }
  if (!writer.failure.empty()) return std::unexpected(std::move(writer.failure));
  return std::move(writer.out);
}

std::expected<std::string, std::string> emit_json(const Node& value) {
  JsonWriter writer;
  std::string path;
  writer.value(value, path);
  if (!writer.failure.empty()) return std::unexpected(std::move(writer.failure));
  return std::move(writer.out);
}

}  // namespace quib::sync::detail
