// The event-stream interpretation of server-sent events (the HTML standard's rules): lines end
// at CR LF, LF or CR; a line that begins with ":" is a comment; `event`, `data`, `id` and
// `retry` fields build an event, which an empty line completes. Bytes after the last line end
// wait for more input; nothing flushes them, so a stream cut mid-line keeps that line unread.
// A reader that has no use for comments can have them skipped as their bytes come, so a comment
// of any length costs nothing held.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quib/codec/schema.hpp"

namespace quib::http {

struct ServerSentEvent {
  std::string event_type = "message";  // the event field, "message" without one
  std::string data;                    // data fields joined with line feeds
  // The stream's last event id when the event completed; none before any id field.
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry;  // this event's retry field, when it held a number
  bool operator==(const ServerSentEvent&) const = default;
};
const codec::RecordSchema<ServerSentEvent>& record_schema(const ServerSentEvent*);

// A comment line's text after the colon (bytes that are not UTF-8 read as U+FFFD).
struct SseComment {
  std::string text;
  bool operator==(const SseComment&) const = default;
};

using SseItem = std::variant<ServerSentEvent, SseComment>;

// Why a block could not be read.
struct SseError {
  std::string description;
  const std::string& message() const { return description; }
};

// Whether comment lines become items or are skipped unheld.
enum class SseComments { Keep, Drop };

// One stream's parser; not shared between threads.
class SseParser {
 public:
  explicit SseParser(SseComments comments = SseComments::Keep) : drop_comments_(comments == SseComments::Drop) {}
  // Splits the pending bytes and `block` into lines and turns the complete ones into items. A
  // field line that is not UTF-8 fails the block: the items of the lines before it stay queued.
  [[nodiscard]] std::expected<void, SseError> feed(std::string_view block);
  // The next complete item in stream order, or none.
  std::optional<SseItem> next();
  // The bytes held for what is not complete yet: the line after the last line end (none for a
  // comment being skipped), and the event's type and data so far.
  std::size_t held_bytes() const { return pending_.size() + event_type_.size() + data_.size(); }

 private:
  void take_line(std::string_view line);
  std::string_view skip_comment(std::string_view block);
  void complete_event();

  std::string pending_;  // bytes after the last line end
  std::size_t scanned_ = 0;  // how much of pending_ is known to hold no line end
  bool after_cr_ = false;  // the last line ended in CR: a LF that follows belongs to it
  bool started_ = false;   // a leading byte order mark is dropped once
  bool drop_comments_ = false;
  bool skipping_comment_ = false;  // inside a dropped comment line: its bytes go unheld
  std::size_t offset_ = 0;  // stream offset of pending_[0], for error texts
  std::string event_type_;
  std::string data_;  // each data value followed by a line feed
  std::optional<std::string> last_id_;
  std::optional<std::uint64_t> retry_;
  std::deque<SseItem> items_;
};

}  // namespace quib::http
