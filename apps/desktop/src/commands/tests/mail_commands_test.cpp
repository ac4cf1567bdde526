// The mail commands against a real store file: (payload, seeded store) to
// the exact reply, the store's change and the events that follow.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/store/store.hpp>

#include "commands/interface_events.hpp"
#include "commands_fixture.hpp"

namespace vantle::desktop::test {
namespace {

// Commands run through the fixture's ok and fails helpers, which hand back the reply or the error
// text, and nearly every check compares that text literally, so a change in key order or wording
// fails here. One fixture writes an account, three mailboxes and two messages straight into the
// store and stays offline. The one derived from it skips that seed, fills a fake JMAP server and
// signs in, so its mail arrives by sync and commands that change mail have a session to work with.
// Several online tests are chains in which a step relies on where the previous one left the
// messages.
constexpr const char* kAcc = "A1";

class MailCommandsTest : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    // The two flags come back from list_accounts as isPersonal true and isReadOnly false; the
    // removal test relies on A1 being the personal account.
    ASSERT_TRUE(await(store->upsert_account(store::Account{kAcc, "Ann <ann@x.test>", true, false})));
    store::SyncBatch batch;
    for (auto [id, name, role] : {std::tuple{"inbox", "Inbox", jmap::MailboxRole::Inbox},
                                  std::tuple{"archive", "Archive", jmap::MailboxRole::Archive},
                                  std::tuple{"trash", "Trash", jmap::MailboxRole::Trash}}) {
      jmap::Mailbox m;
      m.account_id = kAcc;
      m.id = id;
      m.name = name;
      m.role = role;
      // The size is read before the push below, so the mailboxes get 0, 1 and 2 in the order
      // listed here.
      m.sort_order = static_cast<std::uint32_t>(batch.mailboxes.size());
      batch.mailboxes.push_back(std::move(m));
    }
    ASSERT_TRUE(await(store->apply_batch(kAcc, std::move(batch))));
    // The two times decide paging order: e2 at 200 is newer than e1 at 100, so thread t2 comes
    // first.
    ASSERT_TRUE(await(store->upsert_emails(kAcc, {mail("e1", "t1", 100), mail("e2", "t2", 200)})));
  }

  // Rows made here carry no keywords, which is why their threads count as unread and unflagged.
  // The subject and preview are built from the id, and summary() below repeats the same patterns,
  // so the two must change together.
  static store::EmailRow mail(const std::string& id, const std::string& thread, std::int64_t at) {
    store::EmailRow e;
    e.id = id;
    e.thread_id = thread;
    e.blob_id = "b-" + id;
    e.subject = "Subject " + id;
    e.preview = "about " + id;
    e.received_at = at;
    e.from = {jmap::EmailAddress{std::nullopt, "bob@x.test"}};
    e.mailbox_ids = {"inbox"};
    return e;
  }

  // The interface events the core sent since `rx` subscribed.
  std::vector<InterfaceEvent> events(base::BroadcastReceiver<core::CoreEvent>& rx) {
    std::vector<InterfaceEvent> out;
    // Core events without an interface form yield nothing and are dropped, so the result can be
    // shorter than what was drained.
    for (const auto& e : drain(rx))
      if (auto ie = interface_event(e)) out.push_back(std::move(*ie));
    return out;
  }
};

// Builds the exact JSON expected for a thread that holds a single message made by mail(). The key
// order is part of the expectation, and emailCount is fixed at 1, so it does not fit threads with
// more messages.
std::string summary(const std::string& id, const std::string& thread, int at, bool unread = true) {
  return R"({"accountId":"A1","threadId":")" + thread + R"(","subject":"Subject )" + id +
         R"(","participants":[{"name":null,"email":"bob@x.test"}],"preview":"about )" + id + R"(","newestAt":)" +
         std::to_string(at) + R"(,"emailCount":1,"unreadCount":)" + (unread ? "1" : "0") +
         R"(,"isFlagged":false,"hasAttachment":false})";
}

TEST_F(MailCommandsTest, ThreadPagesWithCursorAndLimits) {
  // With a limit of 1 and two threads in the inbox, the first page must hold t2 alone and carry a
  // cursor for the rest.
  auto first = ok("query_threads", R"({"q":{"accountId":"A1","mailboxId":"inbox","limit":1}})");
  ASSERT_TRUE(first.starts_with(R"({"items":[)" + summary("e2", "t2", 200) + R"(],"nextCursor":")")) << first;
  // The searched text nextCursor":" is 13 characters long, so adding 13 lands on the first
  // character of the cursor itself.
  auto cursor = first.substr(first.find("nextCursor\":\"") + 13);
  // Cuts the closing quote and brace that end the reply, leaving the bare cursor text.
  cursor.resize(cursor.size() - 2);
  EXPECT_EQ(ok("query_threads", R"({"q":{"accountId":"A1","mailboxId":"inbox","limit":1,"cursor":")" + cursor + "\"}}"),
            R"({"items":[)" + summary("e1", "t1", 100) + R"(],"nextCursor":null})");
  // Positional form and a limit of 0 (one thread); a cursor that does not
  // decode is a bad argument, not the first page again.
  EXPECT_EQ(ok("query_threads", R"({"q":["A1","inbox",null,0]})"),
            ok("query_threads", R"({"q":{"accountId":"A1","mailboxId":"inbox","limit":1}})"));
  EXPECT_EQ(fails("query_threads", R"({"q":["A1","inbox","garbage",0]})"),
            "cursor: not a cursor a page of this list gave out");
  // A known mailbox without mail answers with an empty page, not an error.
  EXPECT_EQ(ok("query_threads", R"({"q":{"accountId":"A1","mailboxId":"archive","limit":50}})"),
            R"({"items":[],"nextCursor":null})");
  // The positional form has no optional tail: leaving out the limit makes three elements where
  // four are expected, and the call is refused.
  EXPECT_EQ(
      fails("query_threads", R"({"q":["A1","inbox",null]})"),
      "invalid args `q` for command `query_threads`: invalid length 3, expected struct ThreadQuery with 4 elements");
}

TEST_F(MailCommandsTest, ThreadsMailboxesAndSearch) {
  auto thread = ok("get_thread", R"({"accountId":"A1","threadId":"t1"})");
  EXPECT_TRUE(thread.starts_with(
      R"({"accountId":"A1","threadId":"t1","subject":"Subject e1","messages":[{"accountId":"A1","id":"e1",)"))
      << thread;
  // Thread t1 exists, but only under A1, so the lookup must go by account as well as by thread id.
  EXPECT_EQ(fails("get_thread", R"({"accountId":"other","threadId":"t1"})"), "not found");
  auto boxes = ok("list_mailboxes", R"({"accountId":"A1"})");
  EXPECT_TRUE(boxes.starts_with(R"([{"accountId":"A1","id":"inbox","parentId":null,"name":"Inbox","role":"inbox",)"))
      << boxes;
  // An unknown account gives an empty list here, unlike get_thread above, which reports it as not
  // found.
  EXPECT_EQ(ok("list_mailboxes", R"({"accountId":"nobody"})"), "[]");
  // Blanks and an empty quoted phrase leave nothing to search for, and that must give no results,
  // not the whole mailbox.
  EXPECT_EQ(ok("search", R"({"q":{"query":"  \"\" ","limit":10}})"), R"({"items":[],"nextCursor":null})");
  // The first ten characters are just the opening of a page, so this shows that an operator
  // combined with a word and a null account is accepted, whichever thread comes first.
  EXPECT_EQ(ok("search", R"({"q":{"query":"is:unread about","accountId":null,"limit":1}})").substr(0, 10),
            R"({"items":[)");
  // Returned are the words that look like search syntax but are taken literally. The from: filter
  // is not among them, and neither is the quoted phrase, although it begins with a dash.
  EXPECT_EQ(ok("search_plain_words", R"({"query":"from:ann -invoice OR is:read \"-a phrase\""})"),
            R"(["-invoice","OR","is:read"])");
  EXPECT_EQ(ok("list_accounts"), R"([{"id":"A1","name":"Ann <ann@x.test>","isPersonal":true,"isReadOnly":false}])");
  // A1 is in the store, yet no sign-in has happened in this fixture, and fetching a body needs
  // one.
  EXPECT_EQ(fails("get_message_body", R"({"accountId":"A1","emailId":"e1"})"), "no account is configured");
}

// Mail changes need the live session: these run online against the fake
// JMAP server, whose mail the first pass brings in.
class OnlineMailCommandsTest : public MailCommandsTest {
 protected:
  const std::string acc = sync::test::kAccount;

  void SetUp() override {
    // Calls the base fixture directly and not MailCommandsTest::SetUp, so the A1 account and its
    // rows are not seeded; all mail in these tests comes from the server.
    CommandsFixture::SetUp();
    start_server();
    for (auto [id, role] : {std::pair{"inbox", "inbox"}, std::pair{"archive", "archive"}, std::pair{"trash", "trash"},
                            std::pair{"junk", "junk"}})
      put_mailbox(id, id, role);
    server_mail("e1", "t1", 1);
    server_mail("e2", "t2", 2);
    // The mailboxes and messages must be on the server before this, so that the first sync finds
    // them.
    sign_in();
    // Sync runs in the background, so the tests must not start until the store holds a state for
    // Email. Without this wait the first command could run against an empty store.
    ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  }

  // The minute is pasted after a fixed 0, so it must be a single digit: 1 gives 10:01:00Z, while
  // 10 would give a malformed time.
  void server_mail(const std::string& id, const std::string& thread, int minute) {
    server->put(
        "Email", id,
        sync::test::object_of(R"({"blobId":"B)" + id + R"(","threadId":")" + thread +
                              R"(","mailboxIds":{"inbox":true},"keywords":{},"size":10,"receivedAt":"2026-03-01T10:0)" +
                              std::to_string(minute) + R"(:00Z","subject":"S )" + id +
                              R"(","from":[{"name":null,"email":"bob@x.test"}]})"));
    // The server also needs a Thread object that lists the message. It is written with this one
    // id, so a second message put under the same thread would replace the list, not extend it.
    json::Object t;
    t.insert_or_assign("emailIds", json::Value(json::Array{json::Value(id)}));
    server->put("Thread", thread, std::move(t));
  }

  // The limit of 5 is above the two threads these tests create, so a thread missing from this text
  // is really not in the mailbox and not merely on a later page.
  std::string page(const std::string& mailbox) {
    return ok("query_threads", R"({"q":{"accountId":")" + acc + R"(","mailboxId":")" + mailbox + R"(","limit":5}})");
  }
};

TEST_F(OnlineMailCommandsTest, KeywordChangeIsStoredAndAnnounced) {
  // Subscribing comes before the command, since the receiver only yields what is sent after it
  // exists.
  auto rx = core->subscribe();
  EXPECT_EQ(ok("set_keywords",
               R"({"p":{"accountId":")" + acc + R"(","emailIds":["e1"],"add":["$seen","$flagged"],"remove":[]}})"),
            "null");
  // Adding $seen brings unreadCount to 0 and $flagged sets isFlagged. The newestAt value is the
  // server's 2026-03-01T10:01:00Z for e1 in Unix seconds, and the preview is empty because the
  // server object has none.
  EXPECT_NE(
      page("inbox").find(R"("threadId":"t1","subject":"S e1","participants":[{"name":null,"email":"bob@x.test"}],)"
                         R"("preview":"","newestAt":1772359260,"emailCount":1,"unreadCount":0,"isFlagged":true)"),
      std::string::npos)
      << page("inbox");
  auto seen = events(rx);
  ASSERT_FALSE(seen.empty());
  // Just the first event is pinned down; others may follow it.
  EXPECT_EQ(seen.front().name, "mail://changed");
  EXPECT_TRUE(seen.front().payload.starts_with(R"({"accountId":")" + acc + R"(","mailboxIds":[)"))
      << seen.front().payload;
  // An account that is not stored is refused.
  EXPECT_EQ(fails("set_keywords", R"({"p":{"accountId":"B9","emailIds":["e1"],"add":["$seen"],"remove":[]}})"),
            "not found");
  // Both lists are required even when there is nothing to remove, as the empty list in the first
  // call shows.
  EXPECT_EQ(fails("set_keywords", R"({"p":{"accountId":"A1","emailIds":["e1"],"add":["$seen"]}})"),
            "invalid args `p` for command `set_keywords`: missing field `remove`");
}

TEST_F(OnlineMailCommandsTest, MovesDeletesAndSpam) {
  // A move answers with what it changed and its undo: where each message it
  // moved was.
  const std::string undo = R"({"emails":[{"emailId":"e1","mailboxIds":["inbox"]}]})";
  EXPECT_EQ(ok("move_threads", R"({"p":{"accountId":")" + acc +
                                   R"(","threadIds":["t1"],"toMailboxId":"archive","fromMailboxId":"inbox"}})"),
            R"({"changed":1,"unchanged":[],"undo":)" + undo + "}");
  // A move must both add the target and drop the source, so both mailboxes are checked.
  EXPECT_NE(page("archive").find(R"("threadId":"t1")"), std::string::npos);
  EXPECT_EQ(page("inbox").find(R"("threadId":"t1")"), std::string::npos);
  // The undo is meant to be sent back as received. Dropping its opening brace merges its emails
  // field into the p object after accountId; its own closing brace then ends p, and the added one
  // ends the arguments.
  EXPECT_EQ(ok("restore_mailboxes", R"({"p":{"accountId":")" + acc + R"(",)" + undo.substr(1) + "}"),
            R"({"restored":1,"skipped":[]})");
  EXPECT_NE(page("inbox").find(R"("threadId":"t1")"), std::string::npos);
  EXPECT_EQ(page("archive").find(R"("threadId":"t1")"), std::string::npos);
  // Without a source (a search result), as before; a thread with nothing
  // to move is named with the reason.
  EXPECT_EQ(
      ok("move_threads", R"({"p":{"accountId":")" + acc + R"(","threadIds":["t1","t9"],"toMailboxId":"archive"}})"),
      R"({"changed":1,"unchanged":[{"threadId":"t9","reason":"not in the local copy"}],"undo":)" + undo + "}");
  // A source mailbox that does not exist fails the whole command, whereas an unknown thread is
  // merely listed under unchanged.
  EXPECT_EQ(fails("move_threads", R"({"p":{"accountId":")" + acc +
                                      R"(","threadIds":["t1"],"toMailboxId":"archive","fromMailboxId":"nope"}})"),
            "unknown mailbox nope");
  // Deleting is a move to the trash, so its undo has the same shape as that of a move.
  EXPECT_EQ(ok("delete_threads", R"({"p":{"accountId":")" + acc + R"(","threadIds":["t2"],"fromMailboxId":"inbox"}})"),
            R"({"changed":1,"unchanged":[],"undo":{"emails":[{"emailId":"e2","mailboxIds":["inbox"]}]}})");
  EXPECT_NE(page("trash").find(R"("threadId":"t2")"), std::string::npos);
  EXPECT_EQ(fails("restore_mailboxes", R"({"p":{"accountId":")" + acc + R"(","emails":[{"emailId":"e2"}]}})"),
            "invalid args `p` for command `restore_mailboxes`: missing field `mailboxIds`");
  // The source is archive because the move without a source left t1 there. The thread counts as
  // changed, but the undo list is empty, so this reply gives restore_mailboxes nothing to put
  // back.
  EXPECT_EQ(ok("set_spam",
               R"({"p":{"accountId":")" + acc + R"(","threadIds":["t1"],"spam":true,"fromMailboxId":"archive"}})"),
            R"({"changed":1,"unchanged":[],"undo":{"emails":[]}})");
  EXPECT_NE(page("junk").find(R"("threadId":"t1")"), std::string::npos);
  // The text "true" is not converted to a boolean.
  EXPECT_EQ(fails("set_spam", R"({"p":{"accountId":"A1","threadIds":["t1"],"spam":"true","fromMailboxId":"archive"}})"),
            "invalid args `p` for command `set_spam`: invalid type: string \"true\", expected a boolean");
  // The source mailbox may be left out of move_threads but not out of set_spam.
  EXPECT_EQ(fails("set_spam", R"({"p":{"accountId":"A1","threadIds":["t1"],"spam":true}})"),
            "invalid args `p` for command `set_spam`: missing field `fromMailboxId`");
}

TEST_F(OnlineMailCommandsTest, DraftsGoToTheOutboxOnceAndCanBeCancelled) {
  auto saved = ok("save_draft", R"({"d":{"accountId":")" + acc +
                                    R"(","subject":"Hi","from":{"name":null,"email":"alice@example.test"},)"
                                    R"("to":[{"name":null,"email":"bob@x.test"}],"textBody":"hello"}})");
  ASSERT_TRUE(saved.starts_with(R"({"localId":")")) << saved;
  // The opening {"localId":" is 12 characters and the closing quote and brace are 2, hence 12 and
  // 14.
  const std::string local_id = saved.substr(12, saved.size() - 14);
  // The composer's drafts keep the limits an agent's do.
  EXPECT_EQ(fails("save_draft", R"({"d":{"accountId":")" + acc + R"(","subject":"Hi\u2028Bcc: all"}})"),
            "subject: holds a control character");
  // One email field must hold one address; a comma-separated pair would otherwise add a recipient.
  EXPECT_EQ(fails("save_draft", R"({"d":{"accountId":")" + acc + R"(","to":[{"name":null,"email":"x@y, z@w"}]}})"),
            "to: not a plain e-mail address");
  auto sent = ok("send_draft", R"({"localId":")" + local_id + "\"}");
  ASSERT_TRUE(sent.starts_with(R"({"outboxId":")")) << sent;
  // Same cut as for the draft id, with an opening one character longer: 13, and 15 with the
  // ending.
  const std::string outbox_id = sent.substr(13, sent.size() - 15);
  // A second Send of the same draft gets the entry already on its way.
  EXPECT_EQ(ok("send_draft", R"({"localId":")" + local_id + "\"}"), sent);
  auto outbox = ok("get_outbox");
  // Compares up to createdAt only, since that value depends on when the test runs. The entry is
  // still scheduled with 0 attempts, which is the state the cancel below starts from.
  EXPECT_TRUE(outbox.starts_with(
      R"([{"id":")" + outbox_id + R"(","accountId":")" + acc +
      R"(","subject":"Hi","to":[{"name":null,"email":"bob@x.test"}],"state":"scheduled","attempts":0,"lastError":null,"createdAt":)"))
      << outbox;
  EXPECT_EQ(ok("cancel_send", R"({"outboxId":")" + outbox_id + "\"}"), "null");
  // Cancelling keeps the entry in the outbox under a new state and does not delete it.
  EXPECT_NE(ok("get_outbox").find(R"("state":"cancelled")"), std::string::npos);
  EXPECT_EQ(fails("cancel_send", R"({"outboxId":"x"})"), "invalid outbox id `x`");
  EXPECT_EQ(fails("send_draft", R"({"localId":"nope"})"), "draft nope not found — save it before sending");
  // Only accountId is given and the error is about the account, so the other draft fields may be
  // absent.
  EXPECT_EQ(fails("save_draft", R"({"d":{"accountId":"nobody"}})"), "not found");
}

TEST_F(MailCommandsTest, ContactsAndEventsWithoutFilter) {
  // A missing q, a null q and a null query all mean no filter.
  EXPECT_EQ(ok("list_contacts"), "[]");
  EXPECT_EQ(ok("list_contacts", R"({"q":null})"), "[]");
  EXPECT_EQ(ok("list_contacts", R"({"q":{"query":null}})"), "[]");
  EXPECT_EQ(
      fails("list_contacts", R"({"q":"ann"})"),
      "invalid args `q` for command `list_contacts`: invalid type: string \"ann\", expected struct ContactsQuery");
  // Times are signed, so a range may start before 1970.
  EXPECT_EQ(ok("list_events", R"({"q":{"startUtc":-100,"endUtc":100}})"), "[]");
  EXPECT_EQ(fails("list_events", R"({"q":{"startUtc":1.5,"endUtc":100}})"),
            "invalid args `q` for command `list_events`: invalid type: floating point `1.5`, expected i64");
  // This is 2 to the power 63, one more than the largest i64, and must be refused, not wrapped to
  // a negative number.
  EXPECT_EQ(fails("list_events", R"({"q":{"startUtc":9223372036854775808,"endUtc":100}})"),
            "invalid args `q` for command `list_events`: invalid value: integer `9223372036854775808`, expected i64");
  // The account is listed from the store even though nothing has synced.
  EXPECT_EQ(ok("get_sync_status"),
            R"({"connection":"offline","lastSyncedAt":null,"syncingPhase":null,"authFailed":false,)"
            R"("accounts":[{"accountId":"A1","lastSyncedAt":null}],"storeError":null,"pushSince":null,"keychainError":null})");
  EXPECT_EQ(ok("get_unsent_work"), R"({"pendingChanges":0,"unsentMessages":0,"failedMessages":0})");
  EXPECT_EQ(ok("get_sign_in_identity"), "null");
}

TEST_F(MailCommandsTest, ContactMatchingFoldsNamesBeyondAscii) {
  std::vector<store::ContactRow> rows(2);
  rows[0] = {"c1", "{}", "ÅSA Öberg", {{"asa@x.test", true}}, std::nullopt, "Ärzte GmbH"};
  // Bob's second address shares no text with his name or first address, which lets the checks
  // below prove that later addresses are searched too.
  rows[1] = {"c2", "{}", "Bob", {{"bob@x.test", true}, {"robert@y.test", false}}, std::nullopt, std::nullopt};
  ASSERT_TRUE(await(store->upsert_contacts(kAcc, std::move(rows))));
  const std::string asa =
      R"([{"id":"c1","accountId":"A1","displayName":"ÅSA Öberg","emails":["asa@x.test"],"org":"Ärzte GmbH"}])";
  // The queries differ from the stored text in the case of non-ASCII letters, reach both name and
  // organisation, and in the last one carry blanks around the word.
  for (const char* query : {"åsa", "ÅSA", "öBERG", "ärzte", "  Åsa "}) {
    EXPECT_EQ(ok("list_contacts", std::string(R"({"q":{"query":")") + query + "\"}}"), asa) << query;
  }
  EXPECT_EQ(ok("list_contacts", R"({"q":{"query":"zzz"}})"), "[]");
  EXPECT_EQ(ok("list_contacts", R"({"q":["ROBERT@"]})").substr(0, 14), R"([{"id":"c2","a)");
  // The prefix is trimmed and case-folded, and the hit carries the address that matched, not the
  // contact's first one.
  EXPECT_EQ(ok("autocomplete_recipients", R"({"prefix":" RO","limit":5})"),
            R"([{"displayName":"Bob","email":"robert@y.test"}])");
  EXPECT_EQ(ok("autocomplete_recipients", R"({"prefix":"","limit":5})"), "[]");
  // Here a limit of 0 means no hits, unlike query_threads, where it still returns one thread.
  EXPECT_EQ(ok("autocomplete_recipients", R"({"prefix":"b","limit":0})"), "[]");
}

TEST_F(MailCommandsTest, AccountRemovalRules) {
  EXPECT_EQ(fails("remove_account", R"({"accountId":"zz"})"), "not found");
  EXPECT_EQ(fails("remove_account", R"({"accountId":"A1"})"),
            "cannot remove the personal account this way; sign out instead");
  ASSERT_TRUE(await(store->upsert_account(store::Account{"S2", "Shared", false, true})));
  // Subscribing after the shared account is added leaves the removal as the only change that can
  // account for the single event expected below.
  auto rx = core->subscribe();
  EXPECT_EQ(ok("remove_account", R"({"accountId":"S2"})"), "null");
  auto seen = events(rx);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (InterfaceEvent{"accounts://changed", R"({"added":[],"removed":["S2"]})"}));
  // Signing out is the way the personal account does go, and the account list ends up empty.
  EXPECT_EQ(ok("sign_out"), "null");
  EXPECT_EQ(ok("list_accounts"), "[]");
}

}  // namespace
}  // namespace vantle::desktop::test
