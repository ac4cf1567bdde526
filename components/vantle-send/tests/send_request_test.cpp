// Building the send request from an outbox row and its stored draft: the
// failure texts in their order, the send side's reading of the payload, the
// idempotency key's forms, and the checks that keep a request off the wire.
#include <vantle/send/send_request.hpp>

#include <gtest/gtest.h>

#include <set>

namespace vantle::send {
namespace {

// Each test gives a hand-made outbox row to build_send_request, or a string to
// IdempotencyKey::parse, and checks the parsed value or the error text. Nothing here needs a
// store, a clock or a service. The row helper fills in the fields around the payload, so a test
// names just the payload and, where it matters, the key. This key is in canonical form, lower case
// with hyphens, and the other accepted spellings must come back as exactly this text.
constexpr std::string_view kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A nullopt payload stands for a draft that is gone. The account id differs on purpose from the
// one inside kFull, so a test can tell which of the two was used.
store::OutboxRow row(std::optional<std::string> payload, std::string key = std::string(kKey)) {
  store::OutboxRow r;
  r.id = 1;
  r.account_id = "acct-row";
  r.draft_local_id = "d1";
  r.idempotency_key = std::move(key);
  r.payload = std::move(payload);
  return r;
}

// Besides the plain fields this holds a null and an absent name, unknown keys at two levels, and
// three attachments: one with an empty blob id, one with nothing but a blob id, and one complete.
constexpr const char* kFull =
    R"({"localId":"d1","accountId":"acct-payload","from":{"name":"Alice","email":"alice@example.test"},)"
    R"("to":[{"name":null,"email":"bob@example.test"},{"email":"carol@example.test","x":1}],)"
    R"("cc":[],"bcc":[{"name":"Eve","email":"eve@example.test"}],"subject":"Hi","textBody":"Hello",)"
    R"("htmlBody":"<p>Hello</p>","inReplyTo":"<m0@example.test>","extra":{"deep":[1,2]},)"
    R"("attachments":[{"blobId":"","name":"gone"},{"blobId":"B1"},{"blobId":"B2","mimeType":"text/plain","name":"n.txt"}]})";

TEST(BuildSendRequest, FullDraft) {
  auto r = build_send_request(row(kFull));
  ASSERT_TRUE(r) << r.error();
  // The payload names acct-payload; the row's own account wins.
  EXPECT_EQ(r->account_id, "acct-row");
  EXPECT_EQ(r->from, (EmailAddress{"Alice", "alice@example.test"}));
  // A null name and an absent one both read as no name, and the unknown key x beside Carol's
  // address is skipped.
  EXPECT_EQ(r->to,
            (std::vector<EmailAddress>{{std::nullopt, "bob@example.test"}, {std::nullopt, "carol@example.test"}}));
  EXPECT_TRUE(r->cc.empty());
  EXPECT_EQ(r->bcc, (std::vector<EmailAddress>{{"Eve", "eve@example.test"}}));
  EXPECT_EQ(r->subject, "Hi");
  EXPECT_EQ(r->text_body, "Hello");
  EXPECT_EQ(r->html_body, "<p>Hello</p>");
  EXPECT_EQ(r->in_reply_to, "<m0@example.test>");
  // Three attachments go in and two come out: the one with an empty blob id is dropped. B1 gets an
  // empty name and the general binary type as defaults.
  EXPECT_EQ(r->attachments,
            (std::vector<SendAttachment>{{"B1", "", "application/octet-stream"}, {"B2", "n.txt", "text/plain"}}));
  EXPECT_EQ(r->idempotency_key.text(), kKey);
}

TEST(BuildSendRequest, FailureTextsInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    std::string key;
    std::string text;  // a prefix for the reader's own wording
  };
  // A valid recipient to splice into a case, so that the case fails for the reason it names and
  // not for want of a recipient.
  const std::string to = R"("to":[{"email":"b@x"}])";
  // Rows with two faults pin which one is reported: a missing draft comes before a bad key, and an
  // unreadable payload before both a missing sender and a bad key. The key in the "bad key" row is
  // kKey without its last digit.
  const std::vector<Case> cases = {
      {"draft gone, bad key too", std::nullopt, "nope", "draft no longer exists for this outbox entry"},
      {"not json", "{", std::string(kKey), "draft payload unreadable: "},
      {"unreadable beats no sender", R"({"to":null})", "nope", "draft payload unreadable: "},
      {"array", R"([{"email":"a@x"}])", std::string(kKey), "draft payload unreadable: "},
      {"from without email", R"({"from":{"name":"A"}})", std::string(kKey), "draft payload unreadable: "},
      {"from email null", R"({"from":{"email":null}})", std::string(kKey), "draft payload unreadable: "},
      {"subject null", R"({"from":{"email":"a@x"},"subject":null})", std::string(kKey), "draft payload unreadable: "},
      {"textBody null", R"({"from":{"email":"a@x"},"textBody":null})", std::string(kKey), "draft payload unreadable: "},
      {"cc null", R"({"from":{"email":"a@x"},"cc":null})", std::string(kKey), "draft payload unreadable: "},
      {"attachments null", R"({"from":{"email":"a@x"},"attachments":null})", std::string(kKey),
       "draft payload unreadable: "},
      {"attachment name null", R"({"from":{"email":"a@x"},"attachments":[{"blobId":"b","name":null}]})",
       std::string(kKey), "draft payload unreadable: "},
      {"repeated key", R"({"from":{"email":"a@x"},"subject":"a","subject":"b"})", std::string(kKey),
       "draft payload unreadable: "},
      {"trailing text", R"({"from":{"email":"a@x"}} x)", std::string(kKey), "draft payload unreadable: "},
      {"empty object", "{}", std::string(kKey), "draft has no sender identity"},
      {"from null", R"({"from":null,)" + to + "}", std::string(kKey), "draft has no sender identity"},
      {"bad key", R"({"from":{"email":"a@x"},)" + to + "}", "0f8fad5b-d9cb-469f-a165-70867728950",
       "outbox entry has a malformed idempotency key"},
      {"empty sender address", R"({"from":{"email":""},)" + to + "}", std::string(kKey), "draft has no sender address"},
      {"no recipients", R"({"from":{"email":"a@x"},"subject":"s","textBody":"t"})", std::string(kKey),
       "draft has no recipients"},
      {"line break in subject", R"({"from":{"email":"a@x"},"subject":"a\nBcc: e@x",)" + to + "}", std::string(kKey),
       "line breaks are not allowed in the subject"},
      {"line break in a name", R"({"from":{"name":"A\r","email":"a@x"},)" + to + "}", std::string(kKey),
       "line breaks are not allowed in addresses or names"},
      {"line break in a cc address", R"({"from":{"email":"a@x"},"cc":[{"email":"c@x\n"}]})", std::string(kKey),
       "line breaks are not allowed in addresses or names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_send_request(row(c.payload, c.key));
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
    // A text that ends in a space is only the fixed part; the reader's own reason must follow it,
    // so the error has to be longer.
    if (c.text.back() == ' ') {
      EXPECT_GT(r.error().size(), c.text.size());
    }
  }
}

TEST(BuildSendRequest, AbsentAndNullKeysAsTheSendSideReadsThem) {
  // Only a sender and one bcc: empty lists, empty texts, no HTML; a null
  // display name reads like an absent one; other keys of any type are skipped.
  auto r = build_send_request(
      row(R"({"accountId":7,"localId":null,"from":{"name":null,"email":"a@x"},"bcc":[{"email":"e@x"}],)"
          R"("htmlBody":null,"inReplyTo":null} )"));
  // The single bcc is enough to count as a recipient. The payload also ends in a space after its
  // closing brace, which is accepted, whereas the trailing x in the failure table is not.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->from, (EmailAddress{std::nullopt, "a@x"}));
  EXPECT_TRUE(r->to.empty());
  EXPECT_EQ(r->subject, "");
  EXPECT_EQ(r->text_body, "");
  // Null is allowed here and reads as absent, unlike a null subject or textBody, which makes the
  // whole payload unreadable.
  EXPECT_FALSE(r->html_body);
  EXPECT_FALSE(r->in_reply_to);
  EXPECT_TRUE(r->attachments.empty());
}

TEST(IdempotencyKey, StandardFormsParseOthersDoNot) {
  const std::string canonical(kKey);
  for (const std::string& ok : {canonical, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), "{" + canonical + "}",
                                "urn:uuid:" + canonical, std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    SCOPED_TRACE(ok);
    auto k = IdempotencyKey::parse(ok);
    ASSERT_TRUE(k);
    // Whatever the spelling, one id gives one text: capitals are lowered, braces and the urn
    // prefix dropped, and hyphens put back into the bare 32 digits.
    EXPECT_EQ(k->text(), canonical);
  }
  // Length alone does not decide. The second string still has 36 characters but its first hyphen
  // sits one place late, and the third ends in g, which is no hex digit. An unclosed brace, a
  // short id behind the prefix, an empty string and round brackets fail too.
  for (const std::string& bad : {canonical.substr(1), std::string("0f8fad5bd-9cb-469f-a165-70867728950e"),
                                 std::string("0f8fad5b-d9cb-469f-a165-70867728950g"), "{" + canonical,
                                 "urn:uuid:" + canonical.substr(1), std::string(""), "(" + canonical + ")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IdempotencyKey::parse(bad));
  }
}

}  // namespace
}  // namespace vantle::send
