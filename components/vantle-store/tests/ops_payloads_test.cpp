// The stored JSON of pending operations and of the keyword map: the exact
// text written, and what the readers accept and refuse.
#include <gtest/gtest.h>

#include <vantle/store/pending_ops.hpp>

#include "ops.hpp"

namespace vantle::store {
namespace {

// Compares the text byte for byte, so a change of field order, spacing or escaping fails even if
// it would still read back.
TEST(StoreLocalPayloads, EachKindWritesCompactTextInFieldOrderAndReadsBack) {
  struct Case {
    const char* name;
    PendingOpKind kind;
    const char* op_type;
    const char* payload;
  };
  // Empty lists are written as [], except thread_ids, which is left out when empty, as the two
  // move cases show. Quotes, backslashes and control characters are escaped, while the slash and
  // non-ASCII letters stay as they are. In the last case the \x01 escape ends before Z, which is
  // no hex digit.
  const Case cases[] = {
      {"keywords",
       {KeywordsOp{{"e1", "e2"}, {"$seen"}, {}}},
       "keywords",
       R"({"email_ids":["e1","e2"],"add":["$seen"],"remove":[]})"},
      {"move",
       {MoveOp{{"e1"}, "inbox", "archive"}},
       "move",
       R"({"email_ids":["e1"],"from_mailbox_id":"inbox","to_mailbox_id":"archive"})"},
      {"move of threads",
       {MoveOp{{"e1"}, "inbox", "archive", {"t1"}}},
       "move",
       R"({"email_ids":["e1"],"from_mailbox_id":"inbox","to_mailbox_id":"archive","thread_ids":["t1"]})"},
      {"destroy", {DestroyOp{{}}}, "destroy", R"({"email_ids":[]})"},
      {"mailboxes",
       {MailboxesOp{{"e1"}, {"inbox", "team"}, {"archive"}}},
       "mailboxes",
       R"({"email_ids":["e1"],"add":["inbox","team"],"remove":["archive"]})"},
      {"spam",
       {SpamOp{{"e\"1\\"}, "inbox", true}},
       "spam",
       R"({"email_ids":["e\"1\\"],"from_mailbox_id":"inbox","spam":true})"},
      {"control and non-ASCII", {DestroyOp{{"\x01Zoë/"}}}, "destroy", "{\"email_ids\":[\"\\u0001Zoë/\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind.op_type(), c.op_type);
    auto text = c.kind.payload_json();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.payload);
    // Parses the text just produced, not the expected literal, so this is a true round trip. A
    // move without thread_ids must come back equal to one with an empty list.
    auto back = PendingOpKind::parse(c.op_type, *text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.kind);
  }
}

TEST(StoreLocalPayloads, ReadingAcceptsTheOtherFormsAndRefusesWithTheReadersTexts) {
  struct Case {
    const char* name;
    const char* op_type;
    const char* payload;
    // Decides which branch of the loop runs; kind and message are looked at only when it is
    // absent, so accepted cases leave them at their defaults.
    std::optional<PendingOpKind> read;  // absent: refused
    StoreError::Kind kind = StoreError::Kind::json;
    const char* message = "";
  };
  // Columns count from 1 up to the last character read: a missing field is reported at the closing
  // brace (42 characters in the move case), a repeated one at the end of its second name, before
  // its value. In the array form the outer array is the record and its elements are the fields in
  // order. The type must match exactly and is checked before the payload, so "archive" with text
  // that is no JSON still gives unknown_op_type.
  const Case cases[] = {
      {"unknown member skipped", "destroy", R"({"email_ids":["e1"],"why":{"nested":[1,2]}})",
       PendingOpKind{DestroyOp{{"e1"}}}},
      {"array form", "destroy", R"([["e1","e2"]])", PendingOpKind{DestroyOp{{"e1", "e2"}}}},
      {"white space", "spam", " {\n\"spam\" : false, \"from_mailbox_id\":\"m\",\t\"email_ids\":[]} ",
       PendingOpKind{SpamOp{{}, "m", false}}},
      {"missing last field", "move", R"({"email_ids":["e1"],"from_mailbox_id":"a"})", std::nullopt,
       StoreError::Kind::json, "json (de)serialization error: missing field `to_mailbox_id` at line 1 column 42"},
      {"missing spam", "spam", R"({"email_ids":[],"from_mailbox_id":"a"})", std::nullopt, StoreError::Kind::json,
       "json (de)serialization error: missing field `spam` at line 1 column 38"},
      {"spam as a number", "spam", R"({"email_ids":[],"from_mailbox_id":"a","spam":1})", std::nullopt,
       StoreError::Kind::json,
       "json (de)serialization error: invalid type: integer `1`, expected a boolean at line 1 column 46"},
      {"spam null", "spam", R"({"email_ids":[],"from_mailbox_id":"a","spam":null})", std::nullopt,
       StoreError::Kind::json,
       "json (de)serialization error: invalid type: null, expected a boolean at line 1 column 49"},
      {"repeated field", "destroy", R"({"email_ids":["e1"],"email_ids":[]})", std::nullopt, StoreError::Kind::json,
       "json (de)serialization error: duplicate field `email_ids` at line 1 column 31"},
      {"empty array form", "destroy", "[]", std::nullopt, StoreError::Kind::json,
       "json (de)serialization error: invalid length 0, expected struct DestroyOp with 1 element at line 1 column 2"},
      {"not a record", "keywords", R"("e1")", std::nullopt, StoreError::Kind::json,
       "json (de)serialization error: invalid type: string \"e1\", expected struct KeywordsOp at line 1 column 4"},
      {"capital letter", "Move", R"({"email_ids":[],"from_mailbox_id":"a","to_mailbox_id":"b"})", std::nullopt,
       StoreError::Kind::unknown_op_type, "unknown pending op type: Move"},
      {"trailing blank", "keywords ", R"({"email_ids":[],"add":[],"remove":[]})", std::nullopt,
       StoreError::Kind::unknown_op_type, "unknown pending op type: keywords "},
      {"type is not looked past", "archive", "not json", std::nullopt, StoreError::Kind::unknown_op_type,
       "unknown pending op type: archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PendingOpKind::parse(c.op_type, c.payload);
    if (c.read) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.read);
    } else {
      // Has to stop the test here, because the next lines read the error, which a successful parse
      // does not have.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), c.kind);
      EXPECT_EQ(parsed.error().message(), c.message);
    }
  }
}

TEST(StoreLocalPayloads, KeywordMapKeepsTheLastOfARepeatedKeyAndTakesOnlyBooleans) {
  // The map is more lenient than an operation's record, which refuses a repeated field: $seen is
  // true, then false, and ends as false.
  auto repeated = ops::decode_keywords(R"({"$seen":true,"$flagged":true,"$seen":false})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, (ops::KeywordMap{{"$flagged", true}, {"$seen", false}}));
  // Stricter in another way: an array is refused here though a record may be one. Empty text is an
  // error, not an empty map, which is written {}.
  for (const char* refused : {"[]", R"({"$seen":1})", R"({"$seen":null})", "", "{"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(ops::decode_keywords(refused));
  }
}

}  // namespace
}  // namespace vantle::store
