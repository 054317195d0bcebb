// The JSON text reader: one object per read of one text, holding the position, the nesting
// budget (128 unless given: the 128th nested level fails) and a scratch buffer for strings with
// escapes.
// Every error it raises carries the line and column at which it stood.
// Not thread-safe; create one per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quib/codec/content.hpp"
#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"

namespace quib::codec {

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class TextReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kNestingBudget = 128;

  explicit TextReader(std::string_view text, int nesting_budget = kNestingBudget)
      : text_(text), nesting_budget_(nesting_budget), depth_budget_(nesting_budget) {}

  std::size_t pos() const { return pos_; }

  // A place to read from again: where the reader stands and how deep, for a value read one way
  // and, when that fails, another.
  struct Mark {
    std::size_t pos;
    int depth_budget;
  };
  Mark mark() const { return {pos_, depth_budget_}; }
  void rewind(Mark mark) {
    pos_ = mark.pos;
    depth_budget_ = mark.depth_budget;
  }
  std::string_view text() const { return text_; }

  // Skips white space and returns the next byte, or kEnd. Consumes nothing else.
  int peek_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return kEnd;
  }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  void advance() { ++pos_; }

  // An error located at the byte about to be read (or at the end when there is none).
  [[nodiscard]] Error error_at_peek(ErrorKind kind, std::string text) const;
  // An error located just after the last byte read.
  [[nodiscard]] Error error_at_pos(ErrorKind kind, std::string text) const;
  // Gives a data error (met by a value reader) the reader's current position, once.
  [[nodiscard]] Error locate(Error e) const;
  // The same for an error met after a union's value was read (its buffered variant, a variant
  // name without its value): only a container around the union gives it a position, so a union
  // that is the whole text reports it without one.
  [[nodiscard]] Error locate_in_container(Error e) const {
    return depth_budget_ == nesting_budget_ ? e : locate(std::move(e));
  }

  // Nesting budget for arrays and objects; enter() at the opening byte, before consuming it.
  [[nodiscard]] Status enter();
  void leave() { ++depth_budget_; }

  // Strings, starting at the opening quotation mark (already peeked).
  // The view stays valid until the next string is read.
  [[nodiscard]] Status parse_string_view(std::string_view& out);
  [[nodiscard]] Status parse_string(std::string& out);
  // Numbers, starting at '-' or a digit (already peeked).
  [[nodiscard]] Status parse_number(Number& out);
  // The rest of an identifier after its first byte was peeked: "true", "false", "null".
  [[nodiscard]] Status parse_ident(std::string_view word);

  // Array and object steps. next_element/next_key return true when an element/key follows,
  // false at the closing bracket (which they leave for end_seq/end_map to consume).
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
  [[nodiscard]] Status end_seq();
  // Reads the key string into `key` (a view valid until the next string read).
  [[nodiscard]] std::expected<bool, Error> next_key(bool& first, std::string_view& key);
  // The same, told the key likely to come: when the text holds exactly that key written plainly
  // (no escapes), `key` is `expected` itself (the same characters), found without a scan.
  [[nodiscard]] std::expected<bool, Error> next_key(bool& first, std::string_view& key,
                                                    std::string_view expected);
  [[nodiscard]] Status parse_colon();
  [[nodiscard]] Status end_map();

  // Whole values.
  // Scans without building anything, to any depth, outside the budget.
  [[nodiscard]] Status skip_value();
  [[nodiscard]] Status parse_json(Json& out);
  [[nodiscard]] Status parse_content(Content& out);
  // Reads the value at the current position to name it in an invalid-type error
  // ("invalid type: {found}, expected {expected}"); syntax errors win over it.
  [[nodiscard]] Error invalid_type(std::string_view expected);
  // The whole-text rule: nothing but white space may follow.
  [[nodiscard]] Status finish();

  // Whether well-formed JSON `text` nests arrays and objects, outside its strings, within the
  // budget: no deeper than this reader reads, so that text written to be read back again can be
  // refused before it is kept.
  static bool within_nesting_budget(std::string_view text);

 private:
  // A string to its closing quotation mark; `out` none: checked where it stands, nothing built.
  [[nodiscard]] Status read_string(std::string_view* out);
  [[nodiscard]] Status skip_string();
  [[nodiscard]] Status parse_string_slow(std::size_t start, std::string_view& out);
  // One escape after its backslash, appended to `out` decoded; `out` none: only checked.
  [[nodiscard]] Status parse_escape(std::string* out);
  [[nodiscard]] Error eof_or_expected_value();
  // parse_json and parse_content: one recursive walk, `Tree` saying what each value becomes.
  template <class Tree>
  [[nodiscard]] Status parse_tree(typename Tree::Value& out);

  // Members of the buffered containers being read, until each closes.
  struct ContentStacks {
    ContentSeq elements;
    ContentMap members;
  };

  std::string_view text_;
  std::size_t pos_ = 0;
  int nesting_budget_;
  int depth_budget_;
  std::string scratch_;
  ContentStacks stacks_;
};

}  // namespace quib::codec
