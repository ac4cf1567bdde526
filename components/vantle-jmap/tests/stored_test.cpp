// The keychain entry, the backfill cursor, the draft payload and the outbox
// state words.
#include <gtest/gtest.h>

#include <vantle/jmap/stored.hpp>
#include <vantle/json/text.hpp>

namespace vantle::jmap {
namespace {

TEST(StoredKeys, ReadsAndWrites) {
  // The text puts `send` first while the record declares `receive` first: the object form matches
  // members by key, so their order is free.
  auto keys = json::deserialize_record_from_text<StoredKeys>(R"({"send":"s","receive":"r"})");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->receive.expose(), "r");
  // The text writer follows declaration order, so `receive` leads. An empty secret is still
  // written, as `""`, instead of losing its key.
  EXPECT_EQ(*json::serialize_record_to_text(StoredKeys{base::Secret("r\"1"), base::Secret("")}),
            R"({"receive":"r\"1","send":""})");
  // The array form has no keys, so elements fill the fields by declared position.
  EXPECT_TRUE(json::deserialize_record_from_text<StoredKeys>(R"(["r","s"])").has_value());
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // The columns show where each fault is reported. A missing key is known only once the object
  // closes, so column 15 is the `}`. The short array is likewise reported at its `]`, and a wrong
  // type at the last byte of the value, here the final `l` of `null`.
  const Case cases[] = {
      {"send absent", R"({"receive":"r"})", "missing field `send` at line 1 column 15"},
      {"one element", R"(["r"])", "invalid length 1, expected struct StoredKeys with 2 elements at line 1 column 5"},
      {"send null", R"({"receive":"r","send":null})", "invalid type: null, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::deserialize_record_from_text<StoredKeys>(c.text).error().display(), c.error);
  }
}

TEST(StoredKeys, ErrorsNeverShowTheText) {
  const std::string secret = "sk-live-0123456789";
  // Each text fails differently: a bare string where a record belongs, a trailing comma, one
  // element too many, and an object where a string belongs.
  const std::string texts[] = {"\"" + secret + "\"", "{\"receive\":\"" + secret + "\",\"send\":\"" + secret + "\",}",
                               "[\"" + secret + "\",\"" + secret + "\",\"" + secret + "\"]",
                               "{\"receive\":{\"x\":\"" + secret + "\"}}"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto r = json::deserialize_record_from_text<StoredKeys>(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().find("sk-live"), std::string::npos) << r.error().display();
    auto v = json::parse(t);
    // The trailing comma is a syntax fault, so that text yields no tree and is checked on the text
    // path only.
    if (v) {
      auto rv = json::deserialize_record_from_value<StoredKeys>(std::move(*v));
      ASSERT_FALSE(rv.has_value());
      EXPECT_EQ(rv.error().display().find("sk-live"), std::string::npos) << rv.error().display();
    }
  }
}

TEST(BackfillCursor, Edges) {
  BackfillCursor c{"M\"1", 500};
  auto text = json::serialize_record_to_text(c);
  EXPECT_EQ(*text, R"({"anchor":"M\"1","position":500})");
  EXPECT_EQ(*json::deserialize_record_from_text<BackfillCursor>(*text), c);
  // Thirty bytes leave no room for the two optional keys: without a value they are omitted, not
  // written as null.
  EXPECT_EQ(json::serialize_record_to_text(BackfillCursor{"M1", 500})->size(), 30u);
  // The largest u64 must come back exactly; a detour through a double would round it.
  EXPECT_EQ(json::deserialize_record_from_text<BackfillCursor>(R"({"anchor":"a","position":18446744073709551615})")->position,
            18446744073709551615ull);
  // The keys of a walk that pages by its last id come after the two that
  // every cursor has, and a cursor stored without them still reads.
  const BackfillCursor anchored{"M1", 20, "e017", 1772323200};
  auto anchored_text = json::serialize_record_to_text(anchored);
  EXPECT_EQ(*anchored_text, R"({"anchor":"M1","position":20,"lastId":"e017","receivedBefore":1772323200})");
  EXPECT_EQ(*json::deserialize_record_from_text<BackfillCursor>(*anchored_text), anchored);
  EXPECT_EQ(*json::deserialize_record_from_text<BackfillCursor>(R"({"anchor":"M1","position":20})"),
            (BackfillCursor{"M1", 20, std::nullopt, std::nullopt}));
  struct Case {
    const char* text;
    const char* error;
  };
  // -1 is an integer outside the target's range, hence an invalid value; 2.5 is not an integer at
  // all, hence an invalid type.
  const Case cases[] = {
      {R"({"anchor":"a","position":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"anchor":"a","position":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"anchor":null,"position":0})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::deserialize_record_from_text<BackfillCursor>(c.text).error().message(), c.error);
  }
}

TEST(DraftPayload, Edges) {
  auto empty = json::deserialize_record_from_text<DraftPayload>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, DraftPayload{});
  // Records inside lists may mix object and array form. The attachment `["b1"]` stops early, and
  // its remaining fields take their empty values.
  auto full = json::deserialize_record_from_text<DraftPayload>(
      R"({"accountId":"A","localId":"u","inReplyTo":"x","htmlBody":"<p>","from":null,"to":[{"email":"a@b"},["N","n@b"]],"attachments":[{},["b1"]]})");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_FALSE(full->from.has_value());
  EXPECT_EQ(full->to, (std::vector<EmailAddress>{{std::nullopt, "a@b"}, {"N", "n@b"}}));
  EXPECT_EQ(full->attachments, (std::vector<DraftAttachmentRef>{{}, {"b1", "", ""}}));
  struct Case {
    const char* text;
    const char* error;
  };
  // Null is accepted for `from`, an optional, but not for `to` or `subject`, which may only be
  // absent. An address may omit `name` as an object but not as an array: `[]` already fails at
  // index 0, and `["N"]` at index 1 for `email`.
  const Case cases[] = {
      {R"({"to":null})", "invalid type: null, expected a sequence"},
      {R"({"subject":null})", "invalid type: null, expected a string"},
      {R"({"to":[{"name":"N"}]})", "missing field `email`"},
      {R"({"to":[["N"]]})", "invalid length 1, expected struct EmailAddress with 2 elements"},
      {R"({"to":[[]]})", "invalid length 0, expected struct EmailAddress with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::deserialize_record_from_text<DraftPayload>(c.text).error().message(), c.error);
  }
  // Unlike the cursor's optional keys, an absent `name` is written as null.
  EXPECT_EQ(*json::serialize_record_to_text(EmailAddress{std::nullopt, "a@b"}), R"({"name":null,"email":"a@b"})");
}

TEST(OutboxState, WordsRoundTripAndNothingElseParses) {
  // The list is kept by hand, so a new state is untested until it is added here.
  for (auto s : {OutboxState::scheduled, OutboxState::queued, OutboxState::sending, OutboxState::sent,
                 OutboxState::failed_retryable, OutboxState::failed, OutboxState::cancelled}) {
    EXPECT_EQ(parse_outbox_state(outbox_state_word(s)), s);
  }
  // Matching must be exact: no case folding, trimming or prefixes. `failed` is itself the start of
  // `failed_retryable`, so a prefix match could confuse two states.
  for (const char* t : {"", "Queued", " sent", "sent ", "failed_retryabl", "failed_retryablee", "FAILED"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(parse_outbox_state(t).has_value());
  }
}

}  // namespace
}  // namespace vantle::jmap
