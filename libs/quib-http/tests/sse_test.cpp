/*
 * Drives SseParser with blocks of bytes and checks the items it hands back. The calling pattern is
 * to feed a block, check the result, then call next() until it returns nothing. Most tests go
 * through a helper that keeps only events and turns a failed feed into its message; the tests on
 * comments and held bytes use the parser directly. An unfinished line, the last id and the byte
 * count carry over from one feed to the next, so each stream starts with a new parser. The last
 * test needs no parser and checks the JSON text of an event.
 */
#include <gtest/gtest.h>

#include "quib/codec/codec.hpp"
#include "quib/http/sse.hpp"

namespace quib::http {
namespace {

using Events = std::vector<ServerSentEvent>;

// An absent id and an empty one are different expectations: leaving out the argument means no id
// was set, while "" means the stream set an empty id.
ServerSentEvent event(std::string type, std::string data, std::optional<std::string> id = {},
                      std::optional<std::uint64_t> retry = {}) {
  return {std::move(type), std::move(data), std::move(id), retry};
}

// Every item of the blocks, the events alone, or the first failure's description.
std::expected<Events, std::string> events_of(const std::vector<std::string_view>& blocks) {
  // A default parser also yields comments as items, so the loop below has to filter them out.
  SseParser parser;
  Events events;
  for (auto block : blocks) {
    // A failure returns only the message: events collected from earlier blocks are discarded with
    // the local vector.
    if (auto fed = parser.feed(block); !fed) return std::unexpected(fed.error().message());
    while (auto item = parser.next()) {
      if (auto* e = std::get_if<ServerSentEvent>(&*item)) events.push_back(std::move(*e));
    }
  }
  // Nothing marks the end of the stream, so an event still waiting for its empty line is left in
  // the parser and does not appear here.
  return events;
}

TEST(SseParser, WholeBodyTable) {
  struct Case {
    std::string name;
    std::string body;
    Events events;
  };
  // Data lines join with LF, including empty ones. In the "one space removed" case the values are
  // " two" (one of two spaces dropped), "" (no colon) and "x", while foo is ignored, giving "
  // two\n\nx". The NUL case passes its length, 24, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"two data lines", "data: a\ndata: b\n\n", {event("message", "a\nb")}},
      {"all four fields", "event: ping\ndata: x\nid: 7\nretry: 3000\n\n",
       {event("ping", "x", "7", 3000)}},
      {"event line alone is not delivered", "event: ping\n\n", {}},
      {"comment gives nothing", ": keep-alive\n\n", {}},
      {"final event without empty line", "data: a\n\ndata: b\n", {event("message", "a")}},
      {"text after the last line end", "data: a\n\ndata: b", {event("message", "a")}},
      {"id carries over, none before the first",
       "data: a\n\nid: 7\ndata: b\n\ndata: c\n\n",
       {event("message", "a"), event("message", "b", "7"), event("message", "c", "7")}},
      {"id set by an event without data", "id: 3\n\ndata: a\n\n", {event("message", "a", "3")}},
      {"id with NUL ignored", std::string("id: 1\n\nid: a\0b\ndata: x\n\n", 24),
       {event("message", "x", "1")}},
      {"empty id is an id", "id: 1\n\nid\ndata: x\n\n", {event("message", "x", "")}},
      {"CR LF", "data: a\r\ndata: b\r\n\r\n", {event("message", "a\nb")}},
      {"CR alone, last byte a CR", "data: a\rdata: b\r\r", {event("message", "a\nb")}},
      {"retry not a number", "retry: 12a\ndata: x\n\n", {event("message", "x")}},
      {"retry past 64 bits", "retry: 18446744073709551616\ndata: x\n\n", {event("message", "x")}},
      {"retry belongs to its event", "retry: 5\ndata: x\n\ndata: y\n\n",
       {event("message", "x", {}, 5), event("message", "y")}},
      {"event type resets", "event: a\ndata: 1\n\ndata: 2\n\n",
       {event("a", "1"), event("message", "2")}},
      {"one space removed, no colon, unknown field",
       "data:  two\ndata\nfoo: bar\ndata:x\n\n", {event("message", " two\n\nx")}},
      {"empty data value still delivers", "data:\n\n", {event("message", "")}},
      {"leading byte order mark", "\xEF\xBB\xBF" "data: a\n\n", {event("message", "a")}},
      {"invalid bytes after the last line end are never read", "data: a\n\ndata: \xFF",
       {event("message", "a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = events_of({c.body});
    // Stops the whole test on failure, since the next line dereferences the result.
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ(*events, c.events);
    // Fed in two blocks split anywhere, or a byte at a time, it reads the same.
    const std::string_view body = c.body;
    // Runs up to and including the size, so the first and the last split each feed one empty
    // block.
    for (std::size_t split = 0; split <= body.size(); ++split) {
      EXPECT_EQ(events_of({body.substr(0, split), body.substr(split)}), events) << "split at " << split;
    }
    std::vector<std::string_view> bytes;
    // body is a string_view, so substr gives views into c.body; on a std::string it would give
    // temporaries and leave the stored views dangling.
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(events_of(bytes), events);
  }
}

TEST(SseParser, InvalidUtf8InAFieldFails) {
  // The bad bytes sit in a value, in a field name, and in an id as a three-byte sequence cut short
  // by the line end, there after a valid comment.
  for (std::string_view body :
       {"data: a\xFF\n\n", "ev\xC3nt: x\ndata: a\n\n", "data:a\n:ok\nid: \xE2\x82\n\n"}) {
    auto events = events_of({body});
    ASSERT_FALSE(events) << body;
    EXPECT_NE(events.error().find("invalid UTF-8"), std::string::npos) << events.error();
  }
  // Offsets count from 0 over the whole stream: 10 bytes for the first event and its empty line,
  // then 6 for "data: ", put the bad byte at 16. The complete first event is not returned, because
  // the feed fails before next() is called.
  EXPECT_EQ(events_of({"data: ok\n\ndata: \xFF\n\n"}).error(),
            "invalid UTF-8 at byte 16 of the stream");
}

// A comment has no field name or value to fail: its stray bytes read as U+FFFD, and the events
// around it are delivered.
TEST(SseParser, InvalidUtf8InACommentIsSkipped) {
  EXPECT_EQ(events_of({":\xFF\ndata:a\n\n"}), Events{event("message", "a")});
  // The second comment has its stray byte at the end of one block and its line end in the next;
  // the empty line after it adds no event, as no data is pending.
  EXPECT_EQ(events_of({"data:a\n: ping \xE2\x82\ndata:b\n\n", ":\xC3", "\n\n"}),
            Events{event("message", "a\nb")});
  SseParser parser;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  ASSERT_TRUE(parser.feed(":a\xFF" "b\n"));
  EXPECT_EQ(std::get<SseComment>(*parser.next()).text, "a\xEF\xBF\xBD" "b");
}

TEST(SseParser, LinesSplitOverBlocks) {
  // The splits fall inside the byte order mark, inside the field name, and between CR and LF
  // twice.
  auto events = events_of({"\xEF\xBB", "\xBF" "da", "ta: a\r", "\ndata: b\r", "\r", "\n"});
  ASSERT_TRUE(events) << events.error();
  // A CR LF split over blocks is one line end, so the last LF adds no line.
  EXPECT_EQ(*events, Events{event("message", "a\nb")});
}

TEST(SseParser, CommentsAreItemsInStreamOrder) {
  SseParser parser;
  ASSERT_TRUE(parser.feed(":hello\ndata: a\n\n"));
  auto first = parser.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<SseComment>(*first).text, "hello");
  EXPECT_EQ(std::get<ServerSentEvent>(*parser.next()).data, "a");
  EXPECT_FALSE(parser.next());
}

// A dropped comment split over blocks, whatever ends it, holds none of its bytes, gives no item,
// and ends as a line: its line end never reads as the empty line that completes an event.
TEST(SseParser, DroppedCommentsAreSkippedUnheld) {
  const std::string comment(4096, 'c');
  // The views point into comment, which must outlive them. If a skipped comment's line end counted
  // as an empty line, "a" and "b" would arrive as two events instead of one "a\nb".
  const std::vector<std::vector<std::string_view>> cases = {
      {"data: a\n:", comment, comment, "\r", "\ndata: b\n\n"},
      {"data: a\n:", comment, "\r\ndata: b\n\n"},
      {"data: a\n:", comment, "\rdata: b\n\n"},
      {"data: a\n:", comment, "\n", "data: b\n\n"},
      {"data: a\n", ":", "\r", "\n", "data: b\n\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& blocks = cases[i];
    SseParser parser(SseComments::Drop);
    std::vector<SseItem> items;
    for (auto block : blocks) {
      ASSERT_TRUE(parser.feed(block));
      // Checked after each block and before draining; keeping even one 4096-byte comment block
      // would break the bound.
      EXPECT_LT(parser.held_bytes(), 16u);
      while (auto item = parser.next()) items.push_back(std::move(*item));
    }
    EXPECT_EQ(items, std::vector<SseItem>{event("message", "a\nb")});
  }
  // Error texts still count the skipped bytes.
  SseParser parser(SseComments::Drop);
  // The comment is still open when this feed ends. It takes bytes 0 to 4096, so the LF is byte
  // 4097, "data: " fills 4098 to 4103, and the bad byte is 4104.
  ASSERT_TRUE(parser.feed(":" + comment));
  EXPECT_EQ(parser.feed("\ndata: \xC3\n").error().message(), "invalid UTF-8 at byte 4104 of the stream");
}

TEST(SseParser, JsonFormHasFourKeysInOrder) {
  // Absent id and retry are written as null rather than left out; when set, id stays a string and
  // retry is a number.
  EXPECT_EQ(codec::to_json_text(event("message", "a")),
            R"({"eventType":"message","data":"a","id":null,"retry":null})");
  EXPECT_EQ(codec::to_json_text(event("ping", "x", "7", 3000)),
            R"({"eventType":"ping","data":"x","id":"7","retry":3000})");
}

}  // namespace
}  // namespace quib::http
