// The interface records as the commands write them: byte-exact texts, keys
// in their order, absent values as null, and the string escapes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/core/events.hpp>
#include <vantle/store/contact_records.hpp>
#include <vantle/store/mail_records.hpp>
#include <vantle/store/outbox_records.hpp>

#include "commands/replies.hpp"

namespace vantle::desktop {
namespace {

// Each record is filled by hand, written through json_reply and compared with the literal text the
// interface receives, so renaming, reordering or dropping a key shows up as a failure. This helper
// does the writing for most tests, and a write that fails marks the test as failed and yields an
// empty string. Login replies go through password_login_reply instead, and the last test calls
// json_reply directly because it expects an error.
template <class T>
std::string text(const T& v) {
  auto r = json_reply(v);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

TEST(RecordsTest, AccountAndMailbox) {
  EXPECT_EQ(text(std::vector<store::Account>{{"A1", "Ann <ann@x.org>", true, false}}),
            R"([{"id":"A1","name":"Ann <ann@x.org>","isPersonal":true,"isReadOnly":false}])");
  // No accounts is an empty array, not null.
  EXPECT_EQ(text(std::vector<store::Account>{}), "[]");
  // Fields left unset here show their defaults in the expected text: no parent, no role,
  // subscribed, and every right granted except the one switched off below.
  jmap::Mailbox m;
  m.account_id = "A1";
  m.id = "m1";
  m.name = "Inbox";
  m.sort_order = 3;
  m.total_emails = 10;
  m.unread_emails = 2;
  m.my_rights.may_delete = false;
  EXPECT_EQ(text(m),
            R"({"accountId":"A1","id":"m1","parentId":null,"name":"Inbox","role":null,"sortOrder":3,"totalEmails":10,)"
            R"("unreadEmails":2,"isSubscribed":true,"myRights":{"mayReadItems":true,"mayAddItems":true,)"
            R"("mayRemoveItems":true,"maySetSeen":true,"maySetKeywords":true,"mayCreateChild":true,"mayRename":true,)"
            R"("mayDelete":false,"maySubmit":true}})");
  m.parent_id = "p";
  m.role = jmap::MailboxRole::Junk;
  // Setting the two optional fields turns their nulls into values at the same place in the key
  // order.
  EXPECT_NE(text(m).find(R"("parentId":"p","name":"Inbox","role":"junk")"), std::string::npos);
}

TEST(RecordsTest, PagesThreadsAndMessages) {
  store::Page<store::ThreadSummary> empty;
  EXPECT_EQ(text(empty), R"({"items":[],"nextCursor":null})");
  // The subject mixes a quote, a backslash and a newline, each of which must be escaped, while the
  // slash in the preview must stay as it is. The negative time shows that the value is signed.
  store::ThreadSummary t{
      "A1", "T1", "Re: \"x\"\\y\nz", {{std::nullopt, "a@x.org"}, {"Bé", "b@x.org"}}, "pre/view", -5, 2, 1, true, false};
  store::Page<store::ThreadSummary> page{{t}, "c1"};
  // In the raw strings a backslash and an n are two characters, which is the escaped form that
  // must appear in the output. The accented name stays as plain UTF-8.
  EXPECT_EQ(text(page),
            R"({"items":[{"accountId":"A1","threadId":"T1","subject":"Re: \"x\"\\y\nz","participants":[)"
            R"({"name":null,"email":"a@x.org"},{"name":"Bé","email":"b@x.org"}],"preview":"pre/view","newestAt":-5,)"
            R"("emailCount":2,"unreadCount":1,"isFlagged":true,"hasAttachment":false}],"nextCursor":"c1"})");
  // The four closing flags are seen, flagged, draft and attachment, in that order, and just the
  // draft flag is set. Being positional, they would silently shift if the record gained a field in
  // between.
  store::MessageEnvelope e{"A1",  "E1",  "T1", {},   {{std::nullopt, "t@x.org"}}, {}, "Привет", "", 1700000000,
                           false, false, true, false};
  store::ThreadDetail d{"A1", "T1", "Привет", {e}};
  EXPECT_EQ(text(d), R"({"accountId":"A1","threadId":"T1","subject":"Привет","messages":[{"accountId":"A1","id":"E1",)"
                     R"("threadId":"T1","from":[],"to":[{"name":null,"email":"t@x.org"}],"cc":[],"subject":"Привет",)"
                     R"("preview":"","receivedAt":1700000000,"isSeen":false,"isFlagged":false,"isDraft":true,)"
                     R"("hasAttachment":false}]})");
}

TEST(RecordsTest, BodyAndAttachments) {
  // An empty text and an absent HTML part are different things: the first is written as "", the
  // second as null. isTruncated is not set here, so the expected false is its default.
  store::MessageBody b{"E1", "", std::nullopt, {{"2", std::nullopt, "image/png", 12, true}}, false};
  EXPECT_EQ(
      text(b),
      R"({"emailId":"E1","text":"","htmlSanitized":null,"attachments":[{"partId":"2","name":null,)"
      R"("mimeType":"image/png","size":12,"isInline":true}],"hasBlockedRemoteContent":false,"isTruncated":false})");
  b.html_sanitized = "<p>\t\x01\x1f</p>";
  EXPECT_NE(text(b).find(R"("htmlSanitized":"<p>\t\u0001\u001f</p>")"), std::string::npos);
}

TEST(RecordsTest, ContactsEventsOutboxAndStatus) {
  EXPECT_EQ(text(store::Contact{"C1", "A1", "Zoë", {"z@x.org"}, std::nullopt}),
            R"({"id":"C1","accountId":"A1","displayName":"Zoë","emails":["z@x.org"],"org":null})");
  EXPECT_EQ(text(store::AutocompleteHit{"", "z@x.org"}), R"({"displayName":"","email":"z@x.org"})");
  // This all-day event runs from -86400 to 0, the day before the Unix epoch, so a negative start
  // and a zero end must both be written as ordinary numbers.
  EXPECT_EQ(text(store::CalendarEvent{"V1", "A1", "K1", "Stand-up", -86400, 0, true, std::nullopt}),
            R"({"id":"V1","accountId":"A1","calendarId":"K1","title":"Stand-up","startUtc":-86400,"endUtc":0,)"
            R"("isAllDay":true,"location":null})");
  // The state is written in snake case, failed_retryable, although the keys around it are in camel
  // case. The id is a string, not a number.
  store::OutboxEntry o{"42", "A1",         "Hi", {{"Bo", "bo@x.org"}}, store::OutboxState::failed_retryable,
                       3,    std::nullopt, 7};
  EXPECT_EQ(text(o), R"({"id":"42","accountId":"A1","subject":"Hi","to":[{"name":"Bo","email":"bo@x.org"}],)"
                     R"("state":"failed_retryable","attempts":3,"lastError":null,"createdAt":7})");
  // A status with nothing set still writes every key, so the interface can rely on finding them.
  EXPECT_EQ(text(core::SyncStatus{}),
            R"({"connection":"offline","lastSyncedAt":null,"syncingPhase":null,"authFailed":false,"accounts":[],)"
            R"("storeError":null,"pushSince":null,"keychainError":null})");
  // Fills every optional field at once, so each null of the default above is seen with a value. Of
  // the two accounts, A2 has never synced and keeps its null.
  EXPECT_EQ(
      text(core::SyncStatus{.connection = core::ConnectionState::offline,
                            .last_synced_at = 5,
                            .syncing_phase = "Email",
                            .auth_failed = true,
                            .accounts = {{"A1", 5}, {"A2", std::nullopt}},
                            .store_error = core::StoreProblem{"diskFull", "sqlite error: database or disk is full"},
                            .push_since = 4,
                            .keychain_error = "the keyring is locked"}),
      R"({"connection":"offline","lastSyncedAt":5,"syncingPhase":"Email","authFailed":true,)"
      R"("accounts":[{"accountId":"A1","lastSyncedAt":5},{"accountId":"A2","lastSyncedAt":null}],)"
      R"("storeError":{"kind":"diskFull","message":"sqlite error: database or disk is full"},"pushSince":4,)"
      R"("keychainError":"the keyring is locked"})");
}

TEST(RecordsTest, PasswordLoginAndWrappers) {
  core::PasswordLoginPayload connected{std::vector<store::Account>{{"A1", "a@x.org", true, false}}};
  // The kind key tells the two outcomes of a login apart; the fields after it depend on which one
  // it is.
  EXPECT_EQ(*password_login_reply(connected),
            R"({"kind":"connected","accounts":[{"id":"A1","name":"a@x.org","isPersonal":true,"isReadOnly":false}]})");
  // The token is held in a Secret but must come out in clear in this reply, with its quote escaped
  // like in any other string.
  core::PasswordLoginPayload mfa{core::MfaRequired{base::Secret("t\"1"), true}};
  EXPECT_EQ(*password_login_reply(mfa), R"({"kind":"mfaRequired","mfaToken":"t\"1","webauthnOnly":true})");
  EXPECT_EQ(text(SaveDraftResult{"L1"}), R"({"localId":"L1"})");
  // Outbox ids travel as text, and a negative one keeps its sign.
  EXPECT_EQ(text(SendDraftResult{"-3"}), R"({"outboxId":"-3"})");
}

TEST(RecordsTest, InvalidUtf8IsAJsonError) {
  // The byte 0xff cannot occur in UTF-8. The write must fail with an error the caller can see, and
  // not send broken text on or replace the byte.
  auto r = json_reply(std::string("\xff"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("JSON error: ")) << r.error();
}

}  // namespace
}  // namespace vantle::desktop
