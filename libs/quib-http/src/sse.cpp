#include "quib/http/sse.hpp"

#include <algorithm>
#include <charconv>

#include "quib/codec/codec.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::http {

using codec::field;

const codec::RecordSchema<ServerSentEvent>& record_schema(const ServerSentEvent*) {
  static const codec::Field<ServerSentEvent> fields[] = {
      field<&ServerSentEvent::event_type>("eventType"),
      field<&ServerSentEvent::data>("data"),
      field<&ServerSentEvent::id>("id"),
      field<&ServerSentEvent::retry>("retry"),
  };
  static const codec::RecordSchema schema{"ServerSentEvent", fields};
  return schema;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Only ASCII digits make a retry time; anything else, or a number past 64 bits, is ignored.
std::optional<std::uint64_t> retry_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

}  // namespace

// What of `block` follows the end of the comment line being skipped; none while it goes on.
std::string_view SseParser::skip_comment(std::string_view block) {
  const std::size_t end = block.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    offset_ += block.size();
    return {};
  }
  skipping_comment_ = false;
  // The line end is taken here: left in place it would read as an empty line, ending an event.
  std::size_t after = end + 1;
  if (block[end] == '\r') {
    if (after == block.size()) {
      after_cr_ = true;
    } else if (block[after] == '\n') {
      ++after;
    }
  }
  offset_ += after;
  return block.substr(after);
}

std::expected<void, SseError> SseParser::feed(std::string_view block) {
  if (skipping_comment_) block = skip_comment(block);
  pending_.append(block);
  if (!started_) {
    // A byte order mark may arrive split over blocks: wait until it is whole or ruled out.
    if (pending_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(pending_)) return {};
    if (pending_.starts_with(kByteOrderMark)) {
      pending_.erase(0, kByteOrderMark.size());
      offset_ += kByteOrderMark.size();
    }
    started_ = true;
  }
  std::size_t start = 0;
  if (after_cr_ && !pending_.empty()) {
    if (pending_[0] == '\n') start = 1;
    after_cr_ = false;
  }
  std::expected<void, SseError> result;
  // The bytes already looked through hold no line end: a long line fed in many blocks is
  // scanned once.
  std::size_t scan_from = std::max(start, scanned_);
  while (true) {
    const std::size_t end = pending_.find_first_of("\r\n", scan_from);
    if (end == std::string::npos) break;
    const std::size_t line_start = start;
    start = end + 1;
    if (pending_[end] == '\r') {
      if (start == pending_.size()) {
        after_cr_ = true;
      } else if (pending_[start] == '\n') {
        ++start;
      }
    }
    const auto line = std::string_view(pending_).substr(line_start, end - line_start);
    // Only a field's name or value fails the stream: a comment holds neither, and one stray
    // byte in a keep-alive comment must not make every event unreadable.
    const auto bad = line.starts_with(':') ? std::string_view::npos : codec::find_invalid_utf8(line);
    if (bad != std::string_view::npos) {
      result = std::unexpected(SseError{"invalid UTF-8 at byte " +
                                        std::to_string(offset_ + line_start + bad) +
                                        " of the stream"});
      break;
    }
    take_line(line);
    scan_from = start;
  }
  pending_.erase(0, start);
  offset_ += start;
  if (result && drop_comments_ && pending_.starts_with(':')) {
    offset_ += pending_.size();
    pending_.clear();
    skipping_comment_ = true;
  }
  scanned_ = result ? pending_.size() : 0;
  return result;
}

std::optional<SseItem> SseParser::next() {
  if (items_.empty()) return std::nullopt;
  SseItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void SseParser::take_line(std::string_view line) {
  if (line.empty()) {
    complete_event();
    return;
  }
  if (line.front() == ':') {
    if (drop_comments_) return;
    const std::string_view text = line.substr(1);
    items_.emplace_back(SseComment{codec::is_utf8(text) ? std::string(text) : codec::lossy_utf8(text)});
    return;
  }
  std::string_view name = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "event") {
    event_type_ = value;
  } else if (name == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (name == "retry") {
    if (auto retry = retry_value(value)) retry_ = retry;
  }
}

void SseParser::complete_event() {
  if (!data_.empty()) {
    data_.pop_back();  // the line feed after the last data value
    ServerSentEvent event;
    if (!event_type_.empty()) event.event_type = std::move(event_type_);
    event.data = std::move(data_);
    event.id = last_id_;
    event.retry = retry_;
    items_.emplace_back(std::move(event));
  }
  event_type_.clear();
  data_.clear();
  retry_.reset();
}

}  // namespace quib::http
