// The draft payload as the draft push and the send runner read it, and the
// outbox state words.
#include <gtest/gtest.h>

#include <vantle/json/text.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/store/outbox_records.hpp>

namespace vantle::store {
namespace {

using jmap::EmailAddress;

// Pins how draft JSON text maps onto DraftPayload: which keys may be missing, where null is
// accepted, and the exact message for input that is refused.
TEST(DraftPayload, Edges) {
  // No key is required: an empty object gives a payload equal to a default-constructed one.
  auto empty = json::deserialize_record_from_text<DraftPayload>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, DraftPayload{});
  // Nested records parse from an object or from an array in field order. The attachment array may
  // stop early, so ["b1"] leaves the other two strings empty.
  auto full = json::deserialize_record_from_text<DraftPayload>(
      R"({"accountId":"A","localId":"u","inReplyTo":"x","htmlBody":"<p>","from":null,"to":[{"email":"a@b"},["N","n@b"]],"attachments":[{},["b1"]]})");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_FALSE(full->from.has_value());
  EXPECT_EQ(full->html_body, "<p>");
  EXPECT_EQ(full->in_reply_to, "x");
  EXPECT_EQ(full->to, (std::vector<EmailAddress>{{std::nullopt, "a@b"}, {"N", "n@b"}}));
  EXPECT_EQ(full->attachments, (std::vector<DraftAttachmentRef>{{}, {"b1", "", ""}}));
  struct Case {
    const char* text;
    const char* error;
  };
  // A null is not a missing key: `from` takes null, `to` and `subject` refuse it. An address
  // object may omit the name, but the array form needs both elements.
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
  EXPECT_EQ(*json::serialize_record_to_text(EmailAddress{std::nullopt, "a@b"}), R"({"name":null,"email":"a@b"})");
}

TEST(OutboxState, WordsRoundTripAndNothingElseParses) {
  for (auto s : {OutboxState::scheduled, OutboxState::queued, OutboxState::sending, OutboxState::sent,
                 OutboxState::failed_retryable, OutboxState::failed, OutboxState::cancelled}) {
    EXPECT_EQ(parse_outbox_state(outbox_state_word(s)), s);
  }
  // Matching is exact: a change of case, an outer space, or one letter too few or too many gives
  // no value.
  for (const char* t : {"", "Queued", " sent", "sent ", "failed_retryabl", "failed_retryablee", "FAILED"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(parse_outbox_state(t).has_value());
  }
}

}  // namespace
}  // namespace vantle::store
