/*
 * Feeds bytes to SseParser and compares the events it returns with the rules of the event-stream
 * format. A table of short streams, each given whole to a fresh parser, covers the line and field
 * rules. Further tests cut streams at awkward places, since the parser must carry unfinished
 * lines, pending fields and the last id from one feed() to the next. The last test covers the size
 * limits, after which a parser stays failed.
 */
#include <vantle/jmap/sse.hpp>

#include <gtest/gtest.h>

#include "jmap_test_support.hpp"

namespace vantle::jmap {

// GoogleTest finds this through argument-dependent lookup, so it must stand in the namespace of
// SseEvent and not in the unnamed one below. It prints "(no id)" to tell a missing id from an
// empty one.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << e.event << ", \"" << e.data << "\", " << (e.id ? *e.id : "(no id)") << "}";
}

namespace {

// The parser is taken by value, so each call starts from its own state and no id or type leaks in
// from another case. A failed feed is recorded and gives an empty list.
std::vector<SseEvent> parse_all(std::string_view bytes, SseParser parser = SseParser()) {
  auto events = parser.feed(bytes);
  EXPECT_TRUE(events.has_value());
  return events ? *events : std::vector<SseEvent>{};
}

// "message" is the type an event gets when the stream names none.
SseEvent message(std::string data, std::optional<std::string> id = std::nullopt) {
  return SseEvent{"message", std::move(data), std::move(id)};
}

TEST(SseParser, FollowsTheEventStreamRules) {
  struct Case {
    const char* name;
    // The case with a NUL gives its length, 32 bytes, because a string built from a plain literal
    // would end at the NUL. The byte-order marks stand in literals of their own: otherwise the
    // "da" of "data" would be read as more hex digits of the escape before it.
    std::string bytes;
    std::vector<SseEvent> want;
  } cases[] = {
      {"one data line", "data: a\n\n", {message("a")}},
      {"lines joined by line feeds, CRLF endings", "data: a\r\ndata: b\r\n\r\n", {message("a\nb")}},
      {"a field without colon has an empty value", "data\n\n", {message("")}},
      {"nothing after the colon", "data:\n\n", {message("")}},
      {"a type without data makes nothing and is forgotten", "event: state\n\ndata: x\n\n", {message("x")}},
      {"an empty type reads as message", "event:\ndata: x\n\n", {message("x")}},
      {"last type wins", "event: a\nevent: b\ndata: x\n\n", {SseEvent{"b", "x", std::nullopt}}},
      {"no space after the colon", "data:x\n\n", {message("x")}},
      {"only one leading space is dropped", "data:  x\n\n", {message(" x")}},
      {"a space before the colon is another field", "data : x\n\n", {}},
      {"comments change nothing", ": hi\ndata: x\n: there\n\n", {message("x")}},
      {"the id stays with later events", "id: 7\ndata: a\n\ndata: b\n\n", {message("a", "7"), message("b", "7")}},
      {"an id holding NUL is ignored",
       std::string("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
       {message("a", "1"), message("b", "1")}},
      {"an id without colon is present and empty", "id\ndata: a\n\n", {message("a", "")}},
      {"retry and capitalised names are ignored", "retry: 5\nDATA: x\ndata: y\n\n", {message("y")}},
      {"a lone CR ends a line", "data: a\rdata: b\r\r", {message("a\nb")}},
      {"CR then LF is one line end", "data: a\r\n\r\n", {message("a")}},
      {"a leading byte-order mark is dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {message("a")}},
      {"a mark later in the stream is kept",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {message("a")}},
      {"invalid UTF-8 becomes U+FFFD", "data: a\xFF\xC3(\n\n", {message("a\xEF\xBF\xBD\xEF\xBF\xBD(")}},
      {"a block without its blank line is not dispatched", "data: a\n", {}},
  };
  // Two results need a closer look. A byte-order mark in mid-stream becomes part of the field
  // name, so that line is an unknown field and b is lost. In the invalid UTF-8 case FF and the
  // cut-off C3 each become one U+FFFD, while the bracket after C3 is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(c.bytes), c.want);
  }
}

TEST(SseParser, HoldsPartialLinesBetweenChunks) {
  SseParser p;
  EXPECT_TRUE(p.feed("da")->empty());
  EXPECT_TRUE(p.feed("ta: a\n")->empty());
  EXPECT_EQ(*p.feed("\n"), std::vector<SseEvent>{message("a")});
  // A CR at the end of one chunk and the LF at the start of the next are one
  // line end, not two.
  EXPECT_TRUE(p.feed("data: b\r")->empty());
  // The leading line feed only completes the CR of the chunk before. Taken as a line of its own it
  // would be blank and would dispatch b too early.
  EXPECT_TRUE(p.feed("\ndata: c\r")->empty());
  // Again the first line feed belongs to the earlier CR; the CRLF after it is the blank line that
  // sends b and c as one event.
  EXPECT_EQ(*p.feed("\n\r\n"), std::vector<SseEvent>{message("b\nc")});
}

using test::read_fixture;

TEST(SseParser, GivesTheSameEventsForEverySplitOfARecordedStream) {
  const std::string stream = read_fixture("push-stream.txt");
  ASSERT_FALSE(stream.empty());
  const auto whole = parse_all(stream);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].event, "state");
  EXPECT_EQ(whole[1].event, "ping");
  EXPECT_EQ(whole[2].event, "state");
  EXPECT_EQ(whole[2].id, "7");
  EXPECT_EQ(whole[2].data, "{\"@type\":\"StateChange\",\n \"changed\":{\"a\":{\"Mailbox\":\"s\xC3\xA9\"}}}");
  // The "retry" line ends at a lone CR and is ignored; the unfinished last
  // block is not dispatched.
  EXPECT_EQ(whole[3], message("lone carriage returns\nend lines too", "7"));

  // The cut runs from 0 to the full size, so an empty chunk on either side must be harmless too.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SseParser p;
    auto a = p.feed(std::string_view(stream).substr(0, cut));
    auto b = p.feed(std::string_view(stream).substr(cut));
    ASSERT_TRUE(a && b);
    a->insert(a->end(), b->begin(), b->end());
    ASSERT_EQ(*a, whole);
  }
  // One byte at a time puts every cut into a single run, including those inside the two-byte é and
  // between a CR and its LF.
  SseParser bytewise;
  std::vector<SseEvent> got;
  for (char c : stream) {
    auto events = bytewise.feed(std::string_view(&c, 1));
    ASSERT_TRUE(events.has_value());
    got.insert(got.end(), events->begin(), events->end());
  }
  EXPECT_EQ(got, whole);
}

TEST(SseParser, RefusesLinesAndEventsOverTheLimit) {
  SseParser line({.max_line_bytes = 16, .max_event_bytes = 64});
  // Exactly 16 bytes, which the limit still allows; it is the next six that go over.
  EXPECT_TRUE(line.feed("data: 0123456789")->empty());
  EXPECT_FALSE(line.feed("abcdef").has_value());  // 22 bytes and no line end yet
  EXPECT_FALSE(line.feed("\n\n").has_value());    // stays failed: the caller reconnects

  SseParser event({.max_line_bytes = 16, .max_event_bytes = 20});
  EXPECT_TRUE(event.feed("data: 0123456789\n")->empty());
  // Each line is 16 bytes and passes the line limit. It is the event that grows too large: two
  // values of ten bytes and the line feed joining them make 21, over the 20 allowed.
  EXPECT_FALSE(event.feed("data: 0123456789\n").has_value());

  // Comments count against the line limit too: they cannot grow the buffer.
  SseParser comment({.max_line_bytes = 8, .max_event_bytes = 8});
  // The line end arrives in the same chunk, so the limit holds for finished lines as well as for
  // text still waiting in the buffer.
  EXPECT_FALSE(comment.feed(":" + std::string(100, 'x') + "\n").has_value());
}

}  // namespace
}  // namespace vantle::jmap
