// E-mail, body, link, attachment and mailbox writes, and the index entry
// each of them keeps in step.
#include <limits>

#include "migrations.hpp"
#include "writer.hpp"
#include "writer_test_support.hpp"

namespace vantle::store {
namespace {

using namespace test::writes;
using Ids = std::vector<std::string>;

// Runs the writer functions directly on one migrated connection, with no store handle between, and
// checks the result by reading the tables back with SQL and by searching the word index. Upserts
// and the writes under test go to account a1. The upserts and deletes also return the ids of the
// threads they touched, which some tests compare as a set. Tests that change indexed text finish
// by comparing the index with the stored texts, since a row and its index entry have to change
// together.
class StoreWriteEmail : public ::testing::Test {
 protected:
  // The tables have to exist before a writer call. A failed assertion here keeps GoogleTest from
  // running the test body, so a broken migration shows up as itself and not as a string of SQL
  // errors.
  void SetUp() override { ASSERT_TRUE(migrate(c, migrations())); }

  writer::ThreadSet upsert(std::vector<EmailRow> rows) { return ok(writer::upsert_email(c, "a1", rows)); }
  std::vector<std::string> search(std::string_view q) { return test::indexed_matches(c, q); }
  // The index's stored segments: unchanged exactly when no entry was written.
  std::string index_blocks() {
    // The blocks are binary, so hex turns them into text that can be joined and compared as one
    // string. group_concat over no rows gives NULL, which COALESCE turns into an empty string.
    return query_value<std::string>(c, "SELECT COALESCE(group_concat(hex(block), ','), '') FROM emails_fts_data");
  }

  // The order of these two matters: members are built top to bottom and destroyed bottom to top,
  // so the directory exists before the connection opens its file and outlives the connection.
  TempDir dir;
  Connection c = raw_connection(dir.db());
};

TEST_F(StoreWriteEmail, EnvelopeColumnsAndTheFlagsTheKeywordsGive) {
  struct Case {
    const char* name;
    std::map<std::string, bool> keywords;
    const char* stored;
    bool seen, flagged, draft;
  };
  // The stored JSON keeps each keyword with its value, even a false one, while a flag column is
  // set only by a keyword that is true. So {"$seen": false, "$flagged": true} keeps both keys but
  // gives is_seen 0 and is_flagged 1. The expected keys are sorted because std::map iterates in
  // key order.
  const Case cases[] = {
      {"empty map", {}, "{}", false, false, false},
      {"false values count as absent",
       {{"$seen", false}, {"$flagged", true}},
       R"({"$flagged":true,"$seen":false})",
       false,
       true,
       false},
      {"all three",
       {{"$draft", true}, {"$seen", true}, {"$flagged", true}},
       R"({"$draft":true,"$flagged":true,"$seen":true})",
       true,
       true,
       true},
      {"other keywords kept", {{"$junk", true}, {"work", false}}, R"({"$junk":true,"work":false})", false, false, false},
  };
  // The cases all write the same e-mail, so each one also checks that the flags of the one before
  // are cleared: "all three" sets every flag, and "other keywords kept" has to bring them back to
  // 0.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto e = email("e1", "t1", 100);
    e.keywords = k.keywords;
    upsert({e});
    auto st = c.prepare("SELECT keywords, is_seen, is_flagged, is_draft FROM emails WHERE id = 'e1'");
    ASSERT_TRUE(st);
    auto row = st->next<std::string, bool, bool, bool>();
    // Two checks, one for a failed step and one for a step that gave no row; only after both may
    // the row be dereferenced twice.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, std::make_tuple(std::string(k.stored), k.seen, k.flagged, k.draft));
  }

  auto e = email("e2", "t1", 100);
  // SQLite integers are signed 64-bit, so a size above 9223372036854775807 cannot be stored as it
  // is; the write caps it at that value and does not let it wrap to a negative number.
  e.size = std::numeric_limits<std::uint64_t>::max();
  e.message_id = "<m@x>";
  e.from = {jmap::EmailAddress{"Zoë \"Z\" \x01", "z@example.com"}};
  e.cc = {};
  upsert({e});
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT size FROM emails WHERE id = 'e2'"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(query_value<std::string>(c, "SELECT from_json FROM emails WHERE id = 'e2'"),
            "[{\"name\":\"Zoë \\\"Z\\\" \\u0001\",\"email\":\"z@example.com\"}]");
  // An address without a name is written with an explicit null, so the key is present in the
  // object either way.
  EXPECT_EQ(query_value<std::string>(c, "SELECT to_json FROM emails WHERE id = 'e2'"),
            R"([{"name":null,"email":"ada@example.com"}])");
  // In SQL, || gives NULL as soon as one operand is NULL, so this also proves that an empty copy
  // list is stored as [] and not as NULL. The missing in_reply_to is NULL and reads as 'none'.
  EXPECT_EQ(query_value<std::string>(
                c, "SELECT cc_json || COALESCE(in_reply_to, 'none') || message_id FROM emails WHERE id = 'e2'"),
            "[]none<m@x>");
}

TEST_F(StoreWriteEmail, TouchedThreadsAreTheNewOnesAndEveryThreadLeft) {
  EXPECT_EQ(upsert({email("e1", "t1", 1)}), (writer::ThreadSet{"t1"}));
  // e1 moves from t1 to t2, so both the thread it left and the one it joined are reported, along
  // with t3 for the new e2. Without t1 a caller could not know that the old thread lost an e-mail.
  // The next write keeps e1 in t2 and reports t2 alone.
  EXPECT_EQ(upsert({email("e1", "t2", 1), email("e2", "t3", 1)}), (writer::ThreadSet{"t1", "t2", "t3"}));
  EXPECT_EQ(upsert({email("e1", "t2", 5)}), (writer::ThreadSet{"t2"}));
  const std::vector<std::string> ids = {"e2", "missing"};
  // An id that is not stored adds no thread and is not an error; only t3, which held e2, is
  // reported.
  EXPECT_EQ(ok(writer::delete_email(c, "a1", ids)), (writer::ThreadSet{"t3"}));
  const std::vector<std::string> none = {"missing"};
  EXPECT_EQ(ok(writer::delete_email(c, "a1", none)), writer::ThreadSet{});
  EXPECT_EQ(strings(c, "SELECT id FROM emails"), Ids{"e1"});
}

TEST_F(StoreWriteEmail, LinksAreReplacedAndCarryTheReceivedTime) {
  upsert({email("e1", "t1", 100, {"A", "B"})});
  upsert({email("e1", "t1", 200, {"C"})});
  EXPECT_EQ(strings(c, "SELECT mailbox_id || '@' || received_at FROM email_mailboxes"), Ids{"C@200"});
  upsert({email("e1", "t1", 200, {})});
  EXPECT_EQ(count(c, "SELECT count(*) FROM email_mailboxes"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM emails"), 1);

  const std::vector<std::string> moved = {"D", "E"};
  // This call is given no time, and the upsert before it left no link to copy one from, so the 200
  // on the new links can only come from the stored e-mail. The call for an unknown id succeeds and
  // writes no link.
  ok(writer::set_email_mailboxes(c, "a1", "e1", moved));
  ok(writer::set_email_mailboxes(c, "a1", "missing", moved));
  EXPECT_EQ(strings(c, "SELECT email_id || ':' || mailbox_id || '@' || received_at FROM email_mailboxes ORDER BY 1"),
            (Ids{"e1:D@200", "e1:E@200"}));
}

// A server object that lists one mailbox or one part twice must not fail the
// write (every retry would fail the same way and sync would stall): the
// first one is kept.
TEST_F(StoreWriteEmail, RepeatedMailboxesAndPartsKeepTheFirst) {
  auto e = email("e1", "t1", 100, {"A", "B", "A"});
  // The two parts numbered 2 differ in name, so the name that is stored shows which of them was
  // kept.
  e.attachments = {attachment("2", "first.pdf"), attachment("3"), attachment("2", "second.pdf")};
  upsert({e});
  EXPECT_EQ(strings(c, "SELECT mailbox_id FROM email_mailboxes ORDER BY 1"), (Ids{"A", "B"}));
  EXPECT_EQ(strings(c, "SELECT part_id || ' ' || name FROM attachments ORDER BY 1"),
            (Ids{"2 first.pdf", "3 file.pdf"}));

  // A stored body brings its own attachment list, which replaces the envelope's: parts 2 and 3 are
  // gone afterwards and only the first part 9 is left.
  BodyRow body{"text", std::nullopt, false, {attachment("9", "a.txt"), attachment("9", "b.txt")}};
  ok(writer::store_body(c, "a1", "e1", body));
  EXPECT_EQ(strings(c, "SELECT part_id || ' ' || name FROM attachments"), Ids{"9 a.txt"});
  const std::vector<std::string> twice = {"X", "X"};
  ok(writer::set_email_mailboxes(c, "a1", "e1", twice));
  EXPECT_EQ(strings(c, "SELECT mailbox_id FROM email_mailboxes"), Ids{"X"});
}

// The rows of one write are read and written a chunk at a time; an e-mail
// listed twice in them ends as its last row, as if written one after the
// other, and both rows' threads are touched.
TEST_F(StoreWriteEmail, AnEmailListedTwiceInOneWriteEndsAsItsLastRow) {
  auto first = email("e1", "t1", 100, {"A"});
  first.subject = "first draft";
  first.attachments = {attachment("1", "one.pdf")};
  auto second = email("e1", "t2", 200, {"B", "C"});
  second.subject = "second thoughts";
  second.attachments = {attachment("2", "two.pdf")};
  // e1 first goes to t1 and then to t2 within the same call. No trace of its first row may remain:
  // not the link to A, not one.pdf, not the indexed word "draft". Its thread t1 is still reported.
  EXPECT_EQ(upsert({first, email("e2", "t3", 50), second}), (writer::ThreadSet{"t1", "t2", "t3"}));
  EXPECT_EQ(strings(c, "SELECT id || ' ' || thread_id || ' ' || subject FROM emails ORDER BY id"),
            (Ids{"e1 t2 second thoughts", "e2 t3 Subject of e2"}));
  EXPECT_EQ(strings(c, "SELECT email_id || ':' || mailbox_id || '@' || received_at FROM email_mailboxes ORDER BY 1"),
            (Ids{"e1:B@200", "e1:C@200", "e2:inbox@50"}));
  EXPECT_EQ(strings(c, "SELECT email_id || ' ' || name FROM attachments ORDER BY 1"), (Ids{"e1 two.pdf"}));
  EXPECT_EQ(search("second"), Ids{"e1"});
  EXPECT_EQ(search("draft"), Ids{});
  expect_index_matches_texts(c);

  // More e-mails than one chunk, each again with other links.
  std::vector<EmailRow> many;
  for (int i = 0; i < 150; ++i) many.push_back(email("m" + std::to_string(i), "t" + std::to_string(i % 7), i, {"A"}));
  upsert(many);
  // The two counts work as a pair: 150 links to Z show that each e-mail got its new link, and 150
  // links in total show that no link to A survived. The pattern m% leaves out e1 and e2 from
  // above.
  for (auto& row : many) row.mailbox_ids = {"Z"};
  upsert(many);
  EXPECT_EQ(count(c, "SELECT count(*) FROM email_mailboxes WHERE email_id LIKE 'm%' AND mailbox_id = 'Z'"), 150);
  EXPECT_EQ(count(c, "SELECT count(*) FROM email_mailboxes WHERE email_id LIKE 'm%'"), 150);
  expect_index_matches_texts(c);
}

TEST_F(StoreWriteEmail, AFetchedBodySurvivesEveryLaterEnvelope) {
  upsert({email("e1", "t1", 100)});
  BodyRow body{"Café at noon", "<p>Café</p>", true, {attachment("2")}};
  ok(writer::store_body(c, "a1", "e1", body));
  // The text holds "Café" and the query is "cafe", so the match also shows that the index ignores
  // case and accents.
  EXPECT_EQ(search("cafe"), Ids{"e1"});

  auto changed = email("e1", "t1", 100);
  changed.subject = "Dinner instead";
  changed.attachments = {attachment("2"), attachment("3")};
  upsert({changed});
  // An envelope carries no body, so writing one must leave both the body row and the mark that it
  // was fetched as they are. The attachments do follow the envelope: part 3 joins part 2, which
  // makes two.
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT body_state FROM emails"), 1);
  EXPECT_EQ(query_value<std::string>(c, "SELECT text_body || html_sanitized || has_blocked_remote FROM email_bodies"),
            "Café at noon<p>Café</p>1");
  EXPECT_EQ(search("cafe"), Ids{"e1"});    // the stored body is still indexed
  EXPECT_EQ(search("dinner"), Ids{"e1"});  // with the new subject
  EXPECT_EQ(search("subject"), Ids{});     // and without the old one
  EXPECT_EQ(count(c, "SELECT count(*) FROM attachments"), 2);
}

TEST_F(StoreWriteEmail, BodyOfAnEmailNotStoredWritesNothing) {
  BodyRow body{"orphan words", std::nullopt, false, {attachment("2")}};
  ok(writer::store_body(c, "a1", "missing", body));
  // The call reports success but must leave no row behind, as a body, attachment or index entry
  // without its e-mail would have no owner. The emails table is in the list because the call must
  // not create the missing e-mail either.
  for (const char* table : {"email_bodies", "attachments", "fts_map", "emails"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(c, fmt::format("SELECT count(*) FROM {}", table)), 0);
  }
  EXPECT_EQ(search("orphan"), Ids{});
}

TEST_F(StoreWriteEmail, DeletingRemovesEveryRowAndTheEntry) {
  auto e = email("e1", "t1", 100);
  e.attachments = {attachment("2")};
  upsert({e, email("e2", "t1", 100)});
  ok(writer::store_body(c, "a1", "e1", BodyRow{"splendid numbers", std::nullopt, false, {attachment("2")}}));
  const std::vector<std::string> ids = {"e1"};
  ok(writer::delete_email(c, "a1", ids));
  for (const char* table : {"emails", "email_bodies", "email_mailboxes", "attachments", "fts_map"}) {
    SCOPED_TRACE(table);
    // The e-mail's id is in column id of its own table and in email_id elsewhere. Going through
    // string_view compares the characters; == on two C strings would compare pointers.
    EXPECT_EQ(count(c, fmt::format("SELECT count(*) FROM {} WHERE {} = 'e1'", table,
                                   std::string_view(table) == "emails" ? "id" : "email_id")),
              0);
  }
  EXPECT_EQ(search("splendid"), Ids{});
  // Both e-mails have the same sender, so this shows that removing e1's entry leaves the shared
  // words of e2 findable.
  EXPECT_EQ(search("grace"), Ids{"e2"});
  expect_index_matches_texts(c);
}

// A re-sync that changes only flags (the common case) leaves the index
// alone: the text is unchanged, so deleting and inserting it again would
// only cost tokenising.
TEST_F(StoreWriteEmail, AnUnchangedTextIsNotIndexedAgain) {
  upsert({email("e1", "t1", 100)});
  ok(writer::store_body(c, "a1", "e1", BodyRow{"body words", std::nullopt, false, {}}));
  // Taken after the body is stored, because that write does change the index. From here on the
  // blocks must stay identical until an indexed text changes.
  const std::string before = index_blocks();
  const auto rowid = ok(writer::fts_rowid(c, "a1", "e1"));

  auto flagged = email("e1", "t1", 100, {"archive"});
  flagged.keywords = {{"$seen", true}, {"$flagged", true}};
  flagged.preview = "another preview";
  flagged.cc = {jmap::EmailAddress{"Copy", "copy@example.com"}};  // copies are not indexed
  upsert({flagged});
  EXPECT_EQ(index_blocks(), before);
  // Only the HTML differs from the stored body. The index holds the plain text, so the entry needs
  // no rewrite.
  ok(writer::store_body(c, "a1", "e1", BodyRow{"body words", "<b>html</b>", false, {}}));
  EXPECT_EQ(index_blocks(), before);

  auto renamed = flagged;
  renamed.from = {jmap::EmailAddress{"Grace B. Hopper", "grace@example.com"}};
  upsert({renamed});
  EXPECT_NE(index_blocks(), before);
  // The sender's name is indexed, so the entry is written again, but under the row id it already
  // had.
  EXPECT_EQ(ok(writer::fts_rowid(c, "a1", "e1")), rowid);
  EXPECT_EQ(search("b"), Ids{"e1"});
  expect_index_matches_texts(c);
}

TEST_F(StoreWriteEmail, MailboxesAreStoredUnderTheCallsAccount) {
  jmap::Mailbox inbox;
  // The account id inside the mailbox object is ignored; the row goes under the account passed to
  // the call, as the a1 in the expected rows shows.
  inbox.account_id = "someone-else";
  inbox.id = "m1";
  inbox.name = "Inbox";
  inbox.role = jmap::MailboxRole::Important;
  inbox.sort_order = 7;
  inbox.total_emails = std::numeric_limits<std::uint64_t>::max();
  inbox.unread_emails = 3;
  inbox.my_rights.may_delete = false;
  jmap::Mailbox child;
  child.id = "m2";
  child.name = "Receipts";
  child.parent_id = "m1";
  child.is_subscribed = false;
  const std::vector<jmap::Mailbox> boxes = {inbox, child};
  ok(writer::upsert_mailbox(c, "a1", boxes));

  EXPECT_EQ(strings(c,
                    "SELECT account_id || ' ' || id || ' ' || COALESCE(parent_id, '-') || ' ' || name || ' ' || "
                    "COALESCE(role, 'NULL') || ' ' || sort_order || ' ' || total_emails || ' ' || unread_emails || ' ' "
                    "|| is_subscribed FROM mailboxes ORDER BY id"),
            (Ids{"a1 m1 - Inbox important 7 9223372036854775807 3 1", "a1 m2 m1 Receipts NULL 0 0 0 0"}));
  EXPECT_EQ(query_value<std::string>(c, "SELECT my_rights FROM mailboxes WHERE id = 'm1'"),
            R"({"mayReadItems":true,"mayAddItems":true,"mayRemoveItems":true,"maySetSeen":true,)"
            R"("maySetKeywords":true,"mayCreateChild":true,"mayRename":true,"mayDelete":false,"maySubmit":true})");

  // Every column takes the new value; deleting takes the links that name it
  // and gives the threads that held them, the e-mails staying.
  inbox.name = "Renamed";
  // A role that is no longer set has to overwrite the stored one with NULL, not leave "important"
  // in place.
  inbox.role.reset();
  const std::vector<jmap::Mailbox> again = {inbox};
  ok(writer::upsert_mailbox(c, "a1", again));
  EXPECT_EQ(query_value<std::string>(c, "SELECT name || COALESCE(role, 'NULL') FROM mailboxes WHERE id = 'm1'"),
            "RenamedNULL");
  // With m1 deleted, e1 loses its only link and e2 keeps the one to m2, so t1 and t2 are reported.
  // t3 is not, because e3 was never in m1. The unknown id "never" is passed over.
  upsert({email("e1", "t1", 1, {"m1"}), email("e2", "t2", 2, {"m1", "m2"}), email("e3", "t3", 3, {"m2"})});
  const std::vector<std::string> gone = {"m1", "never"};
  EXPECT_EQ(ok(writer::delete_mailbox(c, "a1", gone)), (writer::ThreadSet{"t1", "t2"}));
  EXPECT_EQ(strings(c, "SELECT id FROM mailboxes"), Ids{"m2"});
  EXPECT_EQ(strings(c, "SELECT email_id || mailbox_id FROM email_mailboxes ORDER BY 1"), (Ids{"e2m2", "e3m2"}));
  EXPECT_EQ(strings(c, "SELECT id FROM emails ORDER BY id"), (Ids{"e1", "e2", "e3"}));
}

TEST_F(StoreWriteEmail, AnAddressColumnThatDoesNotReadIsRemovedAndReplacedCleanly) {
  // A row written by an older program (or by hand) with a column that does
  // not read as addresses: its entry was built with an empty sender, and
  // the removal rebuilds exactly that.
  exec(c, R"sql(
    INSERT INTO emails (account_id, id, thread_id, blob_id, subject, from_json, to_json, received_at)
      VALUES ('a1', 'e1', 't1', 'b1', 'Quarterly', 'not json', '[]', 1);
  )sql");
  // The row was inserted with plain SQL, past the writer, so its index entry has to be built by
  // hand for the next upsert to have an old entry to remove.
  ok(writer::fts_index(c, "a1", "e1", std::nullopt, *ok(writer::fts_text(c, "a1", "e1")), 1, "t1"));
  upsert({email("e1", "t1", 1)});
  // The old subject must no longer match: a word left behind by an incomplete removal would still
  // find e1. The new envelope has a readable sender, so "grace" now does.
  EXPECT_EQ(search("quarterly"), Ids{});
  EXPECT_EQ(search("grace"), Ids{"e1"});
  expect_index_matches_texts(c);
}

}  // namespace
}  // namespace vantle::store
